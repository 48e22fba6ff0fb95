// Processes of the simulated user mode: the handle table a program's handles live in, the
// address space a driver maps memory into, and the end of a program.
//
// Every thread runs in a process. Threads the runtime does not create (a test's threads) run in
// the default process, "test program", unless a ProcessScope puts them into another one; system
// threads and the work-item thread run in the system process, which has no user address space
// and no user handles. The I/O manager sends a request in the process of the thread that made
// it, so a driver that maps memory into "the calling process" maps it into that one.
//
// Ending a process (Terminate) closes every handle it still holds, as Windows does when a
// program exits or is killed: a file's driver sees cleanup and close, sent in that process. A
// mapping of driver memory still in the process afterwards is a bug check
// (PROCESS_HAS_LOCKED_PAGES): the driver must undo its mappings no later than the cleanup of
// the handle they belong to.
#pragma once

#include <memory>

#include "km/types.h"

namespace sim::user {

namespace internal {
struct ProcessState;
}

class Process {
public:
    explicit Process(const char* name);
    // Terminates the process if it still runs.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Closes every handle in this process's context, then checks that no mapping of driver
    // memory is left in it. The calling thread must not hold a handle of the process in use,
    // and no other thread of the process may still run in it (stop them first, as the system
    // stops a dying program's threads before it closes the handles).
    void Terminate();
    bool Terminated() const;

    // Mappings of driver memory into this process (MmMapLockedPagesSpecifyCache, UserMode).
    ULONG Mappings() const;
    ULONG OpenHandles() const;

    const std::shared_ptr<internal::ProcessState>& State() const { return m_state; }

private:
    std::shared_ptr<internal::ProcessState> m_state;
};

// The default process of threads that no scope puts anywhere else.
Process& DefaultProcess();

// Runs the calling thread in `process` for the scope's lifetime.
class ProcessScope {
public:
    explicit ProcessScope(Process& process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    internal::ProcessState* m_previous;
};

// Handles of the calling thread's process, as the Win32 calls of the same names treat them.
// STATUS_INVALID_HANDLE for a handle the process does not hold.
NTSTATUS CloseHandle(HANDLE handle);
// A second handle of the same object with `access` (which the source handle must grant);
// STATUS_NOT_SUPPORTED for a file handle, which the simulation keeps one to a file object.
NTSTATUS DuplicateHandle(HANDLE source, ACCESS_MASK access, HANDLE* duplicate);

}  // namespace sim::user
