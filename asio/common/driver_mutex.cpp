#include "driver_mutex.h"

#include "named_objects.h"

#include <sddl.h>

namespace brk7 {
namespace {

constexpr DWORD kDriverMutexAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// Authenticated users: wait and release. Local system and administrators: full control.
constexpr wchar_t kDriverMutexSddl[] = L"D:(A;;0x00100001;;;AU)(A;;GA;;;SY)(A;;GA;;;BA)";
static_assert(kDriverMutexAccess == 0x00100001, "keep the SDDL in step with the requested rights");

}  // namespace

UniqueHandle CreateDriverMutex() noexcept {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kDriverMutexSddl, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return nullptr;
    }
    const UniqueLocalMemory descriptorOwner(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    // CreateMutexW would ask for all access when the mutex exists, which the list above refuses
    // to ordinary users; asking for exactly what we use works for creator and opener alike.
    return UniqueHandle(CreateMutexExW(&attributes, kDriverMutexName, 0, kDriverMutexAccess));
}

}  // namespace brk7
