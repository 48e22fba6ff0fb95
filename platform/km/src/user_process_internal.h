// The simulated processes inside the runtime: their handle tables, which process a thread runs
// in, and what the memory manager and the object manager look up there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "km/types.h"
#include "object_table.h"

namespace sim::user::internal {

struct HandleEntry {
    std::shared_ptr<sim::KernelObject> object;
    ACCESS_MASK granted = 0;
    // Runs in the process when the handle closes (a file's cleanup and close); empty for
    // objects whose handle only drops a reference.
    std::function<void()> onClose;
};

struct ProcessState : std::enable_shared_from_this<ProcessState> {
    explicit ProcessState(std::string processName) : name(std::move(processName)) {}
    const std::string name;
    mutable std::mutex lock;  // guards the members below; taken with no other runtime lock held
    std::map<ULONG_PTR, HandleEntry> handles;
    ULONG_PTR nextHandle = 4;  // user handles are multiples of 4 below the kernel's range
    bool terminated = false;
};

// The process the calling thread runs in; null for the system process.
ProcessState* CurrentProcess();
// Puts the calling thread into the system process for the rest of its life (the runtime's
// system threads and work-item thread call it first).
void EnterSystemProcess();

// Kernel handles (the runtime's own table) have the top bit of their 32-bit value set.
inline bool IsKernelHandle(HANDLE handle) { return (reinterpret_cast<ULONG_PTR>(handle) & 0x80000000u) != 0; }

HANDLE InsertHandle(ProcessState& process, HandleEntry entry);
bool LookupHandle(ProcessState& process, HANDLE handle, HandleEntry* entry);
// Takes the handle out of the table; false when the process does not hold it.
bool RemoveHandle(ProcessState& process, HANDLE handle, HandleEntry* entry);

// Runs `work` on the calling thread as a thread of `process` (a handle closed for the process).
void RunInProcess(ProcessState& process, const std::function<void()>& work);

// Kept by the memory manager (mdl.cpp): mappings of driver memory into the process.
ULONG MappingsIn(const ProcessState* process);

}  // namespace sim::user::internal
