// The simulated I/O manager's user-mode view (sim/user_io.h) in standard C++ types. The
// simulation's kernel declarations and <windows.h> cannot share a translation unit (both declare
// the Windows base types, with different definitions), so the seam's simulated side reaches the
// simulation through this header alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brk7::device_io::simulated {

// An NTSTATUS as the simulation returns it.
using NtStatus = int32_t;

struct CategoryId {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

// A present device interface and the identity of the device that exposes it.
struct InterfaceRecord {
    std::u16string path;
    std::u16string instanceId;
    std::u16string description;
    std::u16string service;  // the service of the device's function driver
};

// The enabled interfaces of `category`, in registration order. May throw std::bad_alloc.
std::vector<InterfaceRecord> PresentInterfaces(const CategoryId& category);

// A file open on a simulated device; destroying it sends cleanup and close.
struct OpenFile;
struct OpenFileCloser {
    void operator()(OpenFile* file) const noexcept;
};
using UniqueOpenFile = std::unique_ptr<OpenFile, OpenFileCloser>;

// What CreateFile's system service returns for `path`. May throw std::bad_alloc.
NtStatus Open(const std::u16string& path, UniqueOpenFile* file);

struct RequestResult {
    NtStatus status;
    uint64_t information;  // bytes returned
};

// One METHOD_BUFFERED device control request, sent and waited for. May throw std::bad_alloc.
RequestResult SendControl(OpenFile& file, uint32_t code, const void* in, uint32_t inBytes, void* out,
                          uint32_t outBytes);

// Events of the simulated process the calling thread runs in (sim/user_event.h): what a driver
// references from a handle in a request. The handle is a value of that process's table.
uint64_t CreateUserEvent();  // manual reset, signalled; 0 when it cannot be made
// True when the event was signalled within `timeoutMs` milliseconds of the simulation's clock.
bool WaitUserEvent(uint64_t handle, uint32_t timeoutMs);
void SetUserEvent(uint64_t handle);
void ResetUserEvent(uint64_t handle);
void CloseUserEvent(uint64_t handle);

}  // namespace brk7::device_io::simulated
