// The device I/O seam: the only calls through which user-mode code reaches a device. It is the
// part of the device setup API and of file I/O that the device access library and the ASIO
// driver's device channel use, with the arguments, results and last-error behaviour of the Win32
// calls it is named after. A program chooses the implementation when it is linked:
// brk7_device_io_win32 (the Win32 API itself, for the deliverables) or brk7_device_io_simulated
// (the simulated I/O manager, so that the kernel driver's own code answers; tests only).
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <cstdint>
#include <memory>

namespace brk7::device_io {

// ---- Present device interfaces of one class ----

// An interface set as the implementation holds it.
struct InterfaceSet;
struct InterfaceSetCloser {
    void operator()(InterfaceSet* set) const noexcept;  // SetupDiDestroyDeviceInfoList
};
using UniqueInterfaceSet = std::unique_ptr<InterfaceSet, InterfaceSetCloser>;

// SetupDiGetClassDevsW(category, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT). Null, with the last
// error set, when the set cannot be built.
UniqueInterfaceSet GetPresentInterfaces(const GUID& category) noexcept;

// SetupDiEnumDeviceInterfaces: member `index` of the set. False with ERROR_NO_MORE_ITEMS past
// the last member. `interfaceData->cbSize` is set by the caller.
bool EnumInterface(InterfaceSet& set, const GUID& category, DWORD index,
                   SP_DEVICE_INTERFACE_DATA* interfaceData) noexcept;

// SetupDiGetDeviceInterfaceDetailW: the interface path into `detail` (`detailBytes` in all; the
// caller sets `detail->cbSize` to the size of the header) and the device that exposes the
// interface into `device` (its cbSize set by the caller). A path that does not fit fails with
// ERROR_INSUFFICIENT_BUFFER.
bool GetInterfaceDetail(InterfaceSet& set, const SP_DEVICE_INTERFACE_DATA& interfaceData,
                        SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailBytes,
                        SP_DEVINFO_DATA* device) noexcept;

// SetupDiGetDeviceRegistryPropertyW for the SPDRP_* `property` of `device`. When `buffer` is
// null or too small: false with ERROR_INSUFFICIENT_BUFFER and the size needed in *requiredBytes.
// A property the device lacks: false with ERROR_INVALID_DATA.
bool GetDeviceProperty(InterfaceSet& set, const SP_DEVINFO_DATA& device, DWORD property,
                       BYTE* buffer, DWORD bufferBytes, DWORD* requiredBytes) noexcept;

// SetupDiGetDeviceInstanceIdW: the device instance identifier, terminated, into `buffer` of
// `capacity` characters; ERROR_INSUFFICIENT_BUFFER when it does not fit.
bool GetDeviceInstanceId(InterfaceSet& set, const SP_DEVINFO_DATA& device, WCHAR* buffer,
                         DWORD capacity) noexcept;

// ---- An open device ----

// An open file on a device as the implementation holds it.
struct DeviceFile;
struct DeviceFileCloser {
    void operator()(DeviceFile* file) const noexcept;  // CloseHandle
};
using UniqueDeviceFile = std::unique_ptr<DeviceFile, DeviceFileCloser>;

enum class IoMode {
    kSynchronous,  // every request returns when it is complete
    kOverlapped,   // FILE_FLAG_OVERLAPPED: requests take an OVERLAPPED and may complete later
};

// CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, no security
// attributes, OPEN_EXISTING, FILE_FLAG_OVERLAPPED or no flags). Null, with the last error set,
// when the open fails.
UniqueDeviceFile OpenDevice(const WCHAR* path, IoMode mode) noexcept;

// DeviceIoControl without an OVERLAPPED on a file opened kSynchronous. `*bytesReturned` is what
// the driver returned, also when the request failed with ERROR_MORE_DATA (a warning: the
// returned bytes are in `out`).
bool Control(DeviceFile& file, DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes,
             DWORD* bytesReturned) noexcept;

// The overlapped form, on a file opened kOverlapped. StartControl is DeviceIoControl with
// `overlapped` (whose hEvent, a manual-reset event, is signalled when the request completes):
// true when the request completed at once; false with ERROR_IO_PENDING while it is still running,
// or with the request's own error. ControlResult is GetOverlappedResult: the outcome of the
// request started with `overlapped`, waiting for it when `wait` is true (else false with
// ERROR_IO_INCOMPLETE while it runs). CancelRequests is CancelIo: the calling thread's pending
// requests on the file complete with ERROR_OPERATION_ABORTED.
bool StartControl(DeviceFile& file, DWORD code, const void* in, DWORD inBytes, void* out,
                  DWORD outBytes, OVERLAPPED* overlapped) noexcept;
bool ControlResult(DeviceFile& file, OVERLAPPED* overlapped, DWORD* bytesReturned, bool wait) noexcept;
bool CancelRequests(DeviceFile& file) noexcept;

// GetDevicePowerState on the file's device: *on is true while the device is in its working state.
bool GetPowerState(DeviceFile& file, bool* on) noexcept;

// ---- An event a driver signals ----

// A manual-reset event of this process, created signalled, whose handle a request hands to a
// driver so that the driver can signal it. The process waits on and resets WaitHandle(); the
// request carries DriverValue().
struct DriverEvent;
struct DriverEventCloser {
    void operator()(DriverEvent* event) const noexcept;  // CloseHandle
};
using UniqueDriverEvent = std::unique_ptr<DriverEvent, DriverEventCloser>;

// Null, with the last error set, when the event cannot be made.
UniqueDriverEvent CreateDriverEvent() noexcept;
HANDLE WaitHandle(const DriverEvent& event) noexcept;
uint64_t DriverValue(const DriverEvent& event) noexcept;

}  // namespace brk7::device_io
