// The device I/O seam on the Win32 API: what the deliverables link.
#include "device_io.h"

#include <new>

namespace brk7::device_io {

// Wraps the setup API's device information set so that callers hold only an opaque pointer, and
// the closer can destroy the list.
struct InterfaceSet {
    HDEVINFO info;
};

struct DeviceFile {
    HANDLE handle;
};

// The list is destroyed before the wrapper is freed, so the HDEVINFO is never leaked. The unique
// pointer calls this only for a non-null set.
void InterfaceSetCloser::operator()(InterfaceSet* set) const noexcept {
    SetupDiDestroyDeviceInfoList(set->info);
    delete set;
}

UniqueInterfaceSet GetPresentInterfaces(const GUID& category) noexcept {
    // DIGCF_PRESENT limits the set to interfaces of devices that are attached now.
    // DIGCF_DEVICEINTERFACE makes `category` an interface class rather than a setup class.
    const HDEVINFO info = SetupDiGetClassDevsW(&category, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (info == INVALID_HANDLE_VALUE) return nullptr;
    UniqueInterfaceSet set(new (std::nothrow) InterfaceSet{info});
    // If the wrapper cannot be allocated, the list is destroyed here so its handle does not leak.
    // The last error is set so that a caller seeing null reads a memory failure, as it would read
    // the setup API's own error on the earlier return.
    if (!set) {
        SetupDiDestroyDeviceInfoList(info);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return set;
}

bool EnumInterface(InterfaceSet& set, const GUID& category, DWORD index,
                   SP_DEVICE_INTERFACE_DATA* interfaceData) noexcept {
    // Once `index` passes the last member this returns false with ERROR_NO_MORE_ITEMS, which ends
    // the caller's loop. The caller must set `interfaceData->cbSize` first.
    return SetupDiEnumDeviceInterfaces(set.info, nullptr, &category, index, interfaceData) != FALSE;
}

bool GetInterfaceDetail(InterfaceSet& set, const SP_DEVICE_INTERFACE_DATA& interfaceData,
                        SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailBytes,
                        SP_DEVINFO_DATA* device) noexcept {
    // The setup API takes the interface data by non-const pointer but only reads it.
    SP_DEVICE_INTERFACE_DATA data = interfaceData;
    return SetupDiGetDeviceInterfaceDetailW(set.info, &data, detail, detailBytes, nullptr, device) != FALSE;
}

bool GetDeviceProperty(InterfaceSet& set, const SP_DEVINFO_DATA& device, DWORD property, BYTE* buffer,
                       DWORD bufferBytes, DWORD* requiredBytes) noexcept {
    // Copied for the same reason as the interface data above: the setup API takes it by non-const
    // pointer.
    SP_DEVINFO_DATA data = device;
    // Callers pass a null buffer and zero bytes first, which fails with ERROR_INSUFFICIENT_BUFFER
    // and fills `requiredBytes`. They then call again with a buffer of that size.
    return SetupDiGetDeviceRegistryPropertyW(set.info, &data, property, nullptr, buffer, bufferBytes,
                                             requiredBytes) != FALSE;
}

bool GetDeviceInstanceId(InterfaceSet& set, const SP_DEVINFO_DATA& device, WCHAR* buffer,
                         DWORD capacity) noexcept {
    SP_DEVINFO_DATA data = device;
    return SetupDiGetDeviceInstanceIdW(set.info, &data, buffer, capacity, nullptr) != FALSE;
}

void DeviceFileCloser::operator()(DeviceFile* file) const noexcept {
    CloseHandle(file->handle);
    delete file;
}

UniqueDeviceFile OpenDevice(const WCHAR* path, IoMode mode) noexcept {
    // Only a handle opened with FILE_FLAG_OVERLAPPED lets StartControl return before the request
    // finishes. OPEN_EXISTING means a missing device fails rather than creating a file.
    const DWORD flags = mode == IoMode::kOverlapped ? FILE_FLAG_OVERLAPPED : 0;
    const HANDLE handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    UniqueDeviceFile file(new (std::nothrow) DeviceFile{handle});
    if (!file) {
        CloseHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return file;
}

bool Control(DeviceFile& file, DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes,
             DWORD* bytesReturned) noexcept {
    // DeviceIoControl declares its input buffer non-const; the const_cast only satisfies that
    // signature. A null OVERLAPPED makes this the synchronous form.
    return DeviceIoControl(file.handle, code, const_cast<void*>(in), inBytes, out, outBytes, bytesReturned,
                           nullptr) != FALSE;
}

bool StartControl(DeviceFile& file, DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes,
                  OVERLAPPED* overlapped) noexcept {
    // A FALSE return with ERROR_IO_PENDING means the request was started, not that it failed. Its
    // byte count is then read through ControlResult.
    return DeviceIoControl(file.handle, code, const_cast<void*>(in), inBytes, out, outBytes, nullptr,
                           overlapped) != FALSE;
}

bool ControlResult(DeviceFile& file, OVERLAPPED* overlapped, DWORD* bytesReturned, bool wait) noexcept {
    // When `wait` is false, a request still pending yields false with ERROR_IO_INCOMPLETE instead
    // of blocking.
    return GetOverlappedResult(file.handle, overlapped, bytesReturned, wait ? TRUE : FALSE) != FALSE;
}

bool CancelRequests(DeviceFile& file) noexcept { return CancelIo(file.handle) != FALSE; }

bool GetPowerState(DeviceFile& file, bool* on) noexcept {
    BOOL working = FALSE;
    // `*on` is written only when the query succeeds.
    if (!GetDevicePowerState(file.handle, &working)) return false;
    *on = working != FALSE;
    return true;
}

struct DriverEvent {
    HANDLE handle;
};

void DriverEventCloser::operator()(DriverEvent* event) const noexcept {
    CloseHandle(event->handle);
    delete event;
}

UniqueDriverEvent CreateDriverEvent() noexcept {
    // A manual-reset event that starts signalled; it stays set until someone resets it.
    const HANDLE handle = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (handle == nullptr) return nullptr;
    UniqueDriverEvent event(new (std::nothrow) DriverEvent{handle});
    if (!event) {
        CloseHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return event;
}

HANDLE WaitHandle(const DriverEvent& event) noexcept { return event.handle; }

// The driver references the handle in the process that sends the request, which is this one.
uint64_t DriverValue(const DriverEvent& event) noexcept { return uint64_t(ULONG_PTR(event.handle)); }

}  // namespace brk7::device_io
