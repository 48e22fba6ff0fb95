// The user-mode side of the simulated I/O manager: what a program reaches through the device
// setup API and CreateFile/DeviceIoControl/CloseHandle. Device interfaces registered by drivers
// are listed with their device's identity; opening an interface path creates a file object on
// the device (the part of the path after the interface's symbolic link becomes the file name)
// and sends IRP_MJ_CREATE; control requests travel as IRP_MJ_DEVICE_CONTROL with METHOD_BUFFERED
// semantics; closing sends IRP_MJ_CLEANUP, then IRP_MJ_CLOSE.
//
// A file is a handle of the process that opened it (sim/user_process.h): requests on it are
// sent in that process, and when the process ends before the file is closed, the process's end
// closes it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "km/io.h"

namespace sim::user {

namespace internal {
struct ProcessState;
}

struct DeviceInterfaceInfo {
    std::u16string path;         // the symbolic link, then "\" and the reference string if any
    std::u16string instanceId;   // the device instance identifier of the interface's device
    std::u16string description;  // the device description
    std::u16string service;      // the service the device's function driver runs as
};

// The enabled interfaces of `category`, in registration order.
std::vector<DeviceInterfaceInfo> PresentInterfaces(const GUID& category);

class File;

// Opens `path` (compared case-insensitively with the registered symbolic links) as CreateFile
// does; STATUS_OBJECT_NAME_NOT_FOUND when no enabled interface matches, otherwise the status of
// IRP_MJ_CREATE. On success `*file` owns the handle; destroying it closes the handle.
NTSTATUS OpenFile(const std::u16string& path, std::unique_ptr<File>* file);

struct IoResult {
    NTSTATUS status;
    ULONG_PTR information;  // bytes returned (0 when the request failed)
};

// One METHOD_BUFFERED request: a system buffer of max(inLength, outLength) bytes holds the
// input; on completion the first `information` bytes (at most outLength) are copied to `out`.
IoResult DeviceIoControl(File& file, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength);

// Sends cleanup, then close. Also done by File's destructor if not done before.
void CloseFile(std::unique_ptr<File> file);

// An open handle: the file object the driver sees. Until it is closed, deleting any device
// object of the stack it was opened on is a bug check (Windows keeps such a device until the
// last handle closes).
class File {
public:
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    PFILE_OBJECT Object() { return &m_object; }
    // The handle in the opening process's table: what a program would pass where the driver
    // expects another kind of handle.
    HANDLE Handle() const { return m_handle; }

private:
    friend NTSTATUS OpenFile(const std::u16string& path, std::unique_ptr<File>* file);
    friend IoResult DeviceIoControl(File& file, ULONG code, const void* in, ULONG inLength, void* out,
                                    ULONG outLength);
    friend void CloseFile(std::unique_ptr<File> file);

    File(PDEVICE_OBJECT device, std::u16string fileName);
    void Close();
    void ReleaseStack();

    PDEVICE_OBJECT m_device;  // the device the path named; requests go to the top of its stack
    std::vector<PDEVICE_OBJECT> m_stack;  // every device object of the stack at open time
    std::u16string m_fileName;            // backs m_object.FileName
    FILE_OBJECT m_object{};
    bool m_open = false;
    std::shared_ptr<internal::ProcessState> m_process;  // the process holding the handle
    HANDLE m_handle = nullptr;
};

}  // namespace sim::user
