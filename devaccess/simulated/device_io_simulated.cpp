// The device I/O seam on the simulated I/O manager: what test programs link. The device setup
// API lists the interfaces the simulated drivers registered; opens, requests and closes travel as
// IRPs into the drivers' dispatch routines. Results and last errors are those the Win32 calls
// report: NTSTATUS values become Win32 errors through ntdll's own translation, the one
// DeviceIoControl applies.
//
// Every simulated request completes before the call returns (the simulation waits for it), so
// the overlapped form completes at once, as the Win32 call does for a request the driver
// completed without pending it.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "devaccess/device_io.h"
#include "simulated_power.h"
#include "simulation_link.h"

namespace brk7::device_io {
namespace {

using simulated::NtStatus;

constexpr NtStatus kStatusPending = 0x00000103;

bool IsError(NtStatus status) { return (uint32_t(status) >> 30) == 3; }
bool IsSuccess(NtStatus status) { return status >= 0; }

// Looked up at run time: the simulation defines kernel routines under the names of other ntdll
// exports, so a test program must not link ntdll's import library.
void SetLastNtError(NtStatus status) {
    using Translate = ULONG(WINAPI*)(LONG);
    static const auto translate = reinterpret_cast<Translate>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlNtStatusToDosError")));
    SetLastError(translate != nullptr ? translate(status) : ERROR_MR_MID_NOT_FOUND);
}

std::u16string ToU16(const WCHAR* text) { return std::u16string(text, text + wcslen(text)); }

// The string and its terminator into `buffer` of `capacity` characters, when it fits.
bool CopyTerminated(const std::u16string& text, WCHAR* buffer, size_t capacity) {
    if (buffer == nullptr || text.size() >= capacity) return false;
    memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    return true;
}

// Members are numbered from 1 in the Reserved field of the setup API's records; 0 is none.
ULONG_PTR MemberTag(size_t index) { return ULONG_PTR(index) + 1; }

std::atomic<bool> g_devicesPoweredOn{true};
std::atomic<unsigned long> g_powerStateQueries{0};

}  // namespace

struct InterfaceSet {
    GUID category;
    std::vector<simulated::InterfaceRecord> members;

    const simulated::InterfaceRecord* Member(ULONG_PTR tag) const {
        return tag != 0 && tag <= members.size() ? &members[tag - 1] : nullptr;
    }
};

struct DeviceFile {
    simulated::UniqueOpenFile file;
};

void InterfaceSetCloser::operator()(InterfaceSet* set) const noexcept { delete set; }

UniqueInterfaceSet GetPresentInterfaces(const GUID& category) noexcept {
    try {
        simulated::CategoryId id{category.Data1, category.Data2, category.Data3, {}};
        memcpy(id.data4, category.Data4, sizeof id.data4);
        return UniqueInterfaceSet(new InterfaceSet{category, simulated::PresentInterfaces(id)});
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

bool EnumInterface(InterfaceSet& set, const GUID& category, DWORD index,
                   SP_DEVICE_INTERFACE_DATA* interfaceData) noexcept {
    if (interfaceData == nullptr || interfaceData->cbSize != sizeof *interfaceData) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return false;
    }
    if (!IsEqualGUID(category, set.category) || index >= set.members.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return false;
    }
    interfaceData->InterfaceClassGuid = category;
    interfaceData->Flags = SPINT_ACTIVE;
    interfaceData->Reserved = MemberTag(index);
    return true;
}

bool GetInterfaceDetail(InterfaceSet& set, const SP_DEVICE_INTERFACE_DATA& interfaceData,
                        SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailBytes,
                        SP_DEVINFO_DATA* device) noexcept {
    const simulated::InterfaceRecord* member = set.Member(interfaceData.Reserved);
    if (member == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if ((detail != nullptr && detail->cbSize != sizeof *detail) ||
        (device != nullptr && device->cbSize != sizeof *device)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return false;
    }
    const size_t pathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    const size_t capacity = detailBytes > pathOffset ? (detailBytes - pathOffset) / sizeof(WCHAR) : 0;
    if (detail == nullptr || !CopyTerminated(member->path, detail->DevicePath, capacity)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    if (device != nullptr) {
        device->ClassGuid = GUID{};
        device->DevInst = DWORD(interfaceData.Reserved);
        device->Reserved = interfaceData.Reserved;
    }
    return true;
}

bool GetDeviceProperty(InterfaceSet& set, const SP_DEVINFO_DATA& device, DWORD property, BYTE* buffer,
                       DWORD bufferBytes, DWORD* requiredBytes) noexcept {
    const simulated::InterfaceRecord* member = set.Member(device.Reserved);
    if (member == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const std::u16string* value = property == SPDRP_SERVICE      ? &member->service
                                  : property == SPDRP_DEVICEDESC ? &member->description
                                                                 : nullptr;
    // The registry holds no value for what the device node lacks.
    if (value == nullptr || value->empty()) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    const DWORD valueBytes = DWORD((value->size() + 1) * sizeof(WCHAR));
    if (requiredBytes != nullptr) *requiredBytes = valueBytes;
    if (buffer == nullptr || bufferBytes < valueBytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    memcpy(buffer, value->c_str(), valueBytes);
    return true;
}

bool GetDeviceInstanceId(InterfaceSet& set, const SP_DEVINFO_DATA& device, WCHAR* buffer,
                         DWORD capacity) noexcept {
    const simulated::InterfaceRecord* member = set.Member(device.Reserved);
    if (member == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!CopyTerminated(member->instanceId, buffer, capacity)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    return true;
}

void DeviceFileCloser::operator()(DeviceFile* file) const noexcept { delete file; }

UniqueDeviceFile OpenDevice(const WCHAR* path, IoMode) noexcept {
    try {
        simulated::UniqueOpenFile opened;
        const NtStatus status = simulated::Open(ToU16(path), &opened);
        if (!IsSuccess(status)) {
            SetLastNtError(status);
            return nullptr;
        }
        return UniqueDeviceFile(new DeviceFile{std::move(opened)});
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

bool Control(DeviceFile& file, DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes,
             DWORD* bytesReturned) noexcept {
    try {
        const simulated::RequestResult result = simulated::SendControl(*file.file, code, in, inBytes, out, outBytes);
        // A warning (STATUS_BUFFER_OVERFLOW) fails the call but still returns the driver's bytes.
        if (bytesReturned != nullptr) *bytesReturned = IsError(result.status) ? 0 : DWORD(result.information);
        if (IsSuccess(result.status)) return true;
        SetLastNtError(result.status);
        return false;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool StartControl(DeviceFile& file, DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes,
                  OVERLAPPED* overlapped) noexcept {
    if (overlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    try {
        const simulated::RequestResult result = simulated::SendControl(*file.file, code, in, inBytes, out, outBytes);
        // A request that fails with an error before it pends leaves the OVERLAPPED and its event
        // untouched; success and warnings complete it.
        if (!IsError(result.status)) {
            overlapped->Internal = ULONG_PTR(uint32_t(result.status));
            overlapped->InternalHigh = ULONG_PTR(result.information);
            if (overlapped->hEvent != nullptr) SetEvent(overlapped->hEvent);
        }
        if (IsSuccess(result.status)) return true;
        SetLastNtError(result.status);
        return false;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool ControlResult(DeviceFile&, OVERLAPPED* overlapped, DWORD* bytesReturned, bool) noexcept {
    const NtStatus status = NtStatus(uint32_t(overlapped->Internal));
    if (status == kStatusPending) {
        // Never left so by StartControl: every simulated request has completed when it returns.
        SetLastError(ERROR_IO_INCOMPLETE);
        return false;
    }
    *bytesReturned = DWORD(overlapped->InternalHigh);
    if (IsSuccess(status)) return true;
    SetLastNtError(status);
    return false;
}

bool CancelRequests(DeviceFile&) noexcept {
    // Nothing is ever pending on a simulated file.
    return true;
}

bool GetPowerState(DeviceFile&, bool* on) noexcept {
    ++g_powerStateQueries;
    *on = g_devicesPoweredOn.load();
    return true;
}

void simulated::SetDevicesPoweredOn(bool on) noexcept { g_devicesPoweredOn = on; }

unsigned long simulated::PowerStateQueries() noexcept { return g_powerStateQueries.load(); }

}  // namespace brk7::device_io
