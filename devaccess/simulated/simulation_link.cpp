// The only translation unit of the seam that sees the simulation's kernel declarations.
#include "simulation_link.h"

#include <cstring>

#include "sim/user_event.h"
#include "sim/user_io.h"
#include "sim/user_process.h"

namespace brk7::device_io::simulated {

// Holds the simulation's file object behind the opaque type the seam's header declares.
struct OpenFile {
    std::unique_ptr<sim::user::File> file;
};

void OpenFileCloser::operator()(OpenFile* file) const noexcept {
    // The file is handed to the simulation's close routine, which takes ownership, before the
    // wrapper itself is freed.
    sim::user::CloseFile(std::move(file->file));
    delete file;
}

std::vector<InterfaceRecord> PresentInterfaces(const CategoryId& category) {
    // The category travels as a plain CategoryId, so the GUID is rebuilt field by field here, the
    // only place that sees both types.
    GUID guid;
    guid.Data1 = category.data1;
    guid.Data2 = category.data2;
    guid.Data3 = category.data3;
    memcpy(guid.Data4, category.data4, sizeof guid.Data4);
    std::vector<InterfaceRecord> records;
    for (sim::user::DeviceInterfaceInfo& info : sim::user::PresentInterfaces(guid)) {
        // The strings are moved out of each record the simulation returned, since that list is a
        // temporary.
        records.push_back({std::move(info.path), std::move(info.instanceId), std::move(info.description),
                           std::move(info.service)});
    }
    return records;
}

NtStatus Open(const std::u16string& path, UniqueOpenFile* file) {
    std::unique_ptr<sim::user::File> opened;
    const NTSTATUS status = sim::user::OpenFile(path, &opened);
    // `*file` is left untouched when the open fails. The status is returned either way for the
    // caller to translate.
    if (NT_SUCCESS(status)) file->reset(new OpenFile{std::move(opened)});
    return status;
}

RequestResult SendControl(OpenFile& file, uint32_t code, const void* in, uint32_t inBytes, void* out,
                          uint32_t outBytes) {
    const sim::user::IoResult result = sim::user::DeviceIoControl(*file.file, code, in, inBytes, out, outBytes);
    return {result.status, result.information};
}

namespace {
// Handles cross the seam as uint64_t; the round trip through ULONG_PTR restores the pointer-sized
// value.
HANDLE AsHandle(uint64_t handle) { return reinterpret_cast<HANDLE>(ULONG_PTR(handle)); }
}  // namespace

uint64_t CreateUserEvent() { return uint64_t(ULONG_PTR(sim::user::CreateEvent(true, true))); }

bool WaitUserEvent(uint64_t handle, uint32_t timeoutMs) {
    // A timeout or any status other than STATUS_SUCCESS yields false. The forwarder then only
    // checks its quit flag again.
    return sim::user::WaitForSingleObject(AsHandle(handle), std::chrono::milliseconds(timeoutMs)) == STATUS_SUCCESS;
}

void SetUserEvent(uint64_t handle) { sim::user::SetEvent(AsHandle(handle)); }
void ResetUserEvent(uint64_t handle) { sim::user::ResetEvent(AsHandle(handle)); }
void CloseUserEvent(uint64_t handle) { sim::user::CloseHandle(AsHandle(handle)); }

}  // namespace brk7::device_io::simulated
