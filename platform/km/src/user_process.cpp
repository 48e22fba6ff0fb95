// Simulated processes: handle tables, the process each thread runs in, and process end.
#include "sim/user_process.h"

#include <vector>

#include "km/irql.h"
#include "km/status.h"
#include "sim/runtime.h"
#include "user_process_internal.h"

// The process being terminated still has pages of driver memory mapped (parameter 1: 0).
#define PROCESS_HAS_LOCKED_PAGES 0x00000076UL

namespace sim::user {
namespace internal {
namespace {

thread_local ProcessState* t_process = nullptr;  // null: the default process, unless t_system
// Set by EnterSystemProcess and checked before t_process; RunInProcess clears it only while its
// work runs.
thread_local bool t_system = false;

}  // namespace

ProcessState* CurrentProcess() {
    if (t_system) return nullptr;
    // A thread outside any ProcessScope runs in DefaultProcess.
    return t_process != nullptr ? t_process : DefaultProcess().State().get();
}

void EnterSystemProcess() { t_system = true; }

HANDLE InsertHandle(ProcessState& process, HandleEntry entry) {
    std::lock_guard<std::mutex> guard(process.lock);
    const ULONG_PTR value = process.nextHandle;
    // Handles go 4, 8, 12 and so on; nextHandle only grows, so a closed handle's value is never
    // handed out again by this process.
    process.nextHandle += 4;
    process.handles.emplace(value, std::move(entry));
    return reinterpret_cast<HANDLE>(value);
}

bool LookupHandle(ProcessState& process, HANDLE handle, HandleEntry* entry) {
    std::lock_guard<std::mutex> guard(process.lock);
    const auto found = process.handles.find(reinterpret_cast<ULONG_PTR>(handle));
    if (found == process.handles.end()) return false;
    *entry = found->second;
    return true;
}

bool RemoveHandle(ProcessState& process, HANDLE handle, HandleEntry* entry) {
    std::lock_guard<std::mutex> guard(process.lock);
    const auto found = process.handles.find(reinterpret_cast<ULONG_PTR>(handle));
    if (found == process.handles.end()) return false;
    *entry = std::move(found->second);
    process.handles.erase(found);
    return true;
}

// Both thread-locals are saved and restored, so a system thread or a nested call gets back its own
// process after the work.
void RunInProcess(ProcessState& process, const std::function<void()>& work) {
    ProcessState* const previous = t_process;
    const bool wasSystem = t_system;
    t_process = &process;
    t_system = false;
    work();
    t_process = previous;
    t_system = wasSystem;
}

// Runs a closed handle's close work in the process the handle belonged to.
void RunClose(ProcessState& process, HandleEntry& entry) {
    if (entry.onClose) RunInProcess(process, entry.onClose);
}

}  // namespace internal

Process::Process(const char* name) : m_state(std::make_shared<internal::ProcessState>(name)) {}

Process::~Process() { Terminate(); }

void Process::Terminate() {
    sim::RequireIrql(PASSIVE_LEVEL, "process end");
    std::map<ULONG_PTR, internal::HandleEntry> handles;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        if (m_state->terminated) return;
        m_state->terminated = true;
        // The swap empties the table under the lock, so the close work below runs without the
        // process lock held; the terminated flag makes any later call return at once.
        handles.swap(m_state->handles);
    }
    // Each handle's close work runs in this process, in ascending handle order.
    for (auto& [value, entry] : handles) internal::RunClose(*m_state, entry);
    // Dropping the entries releases their object references before the mappings are counted.
    handles.clear();
    // Mappings left after every close ran bug check with their count.
    if (const ULONG mappings = internal::MappingsIn(m_state.get())) {
        sim::BugCheck(PROCESS_HAS_LOCKED_PAGES, 0, ULONG_PTR(m_state.get()), mappings, 0,
                      "process \"%s\" ended with %u mapping(s) of driver memory still in it: a driver "
                      "must unmap what it mapped into a process no later than the cleanup of the handle",
                      m_state->name.c_str(), mappings);
    }
}

bool Process::Terminated() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->terminated;
}

ULONG Process::Mappings() const { return internal::MappingsIn(m_state.get()); }

ULONG Process::OpenHandles() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return ULONG(m_state->handles.size());
}

Process& DefaultProcess() {
    static Process* process = new Process("test program");  // never ends
    return *process;
}

// Only t_process changes; a thread in the system process still sees a null CurrentProcess inside
// the scope.
ProcessScope::ProcessScope(Process& process) : m_previous(internal::t_process) {
    internal::t_process = process.State().get();
}

ProcessScope::~ProcessScope() { internal::t_process = m_previous; }

NTSTATUS CloseHandle(HANDLE handle) {
    sim::RequireIrql(PASSIVE_LEVEL, "CloseHandle");
    internal::ProcessState* process = internal::CurrentProcess();
    internal::HandleEntry entry;
    if (process == nullptr || !internal::RemoveHandle(*process, handle, &entry)) return STATUS_INVALID_HANDLE;
    internal::RunClose(*process, entry);
    return STATUS_SUCCESS;
}

NTSTATUS DuplicateHandle(HANDLE source, ACCESS_MASK access, HANDLE* duplicate) {
    sim::RequireArgument(duplicate, "DuplicateHandle", "duplicate");
    *duplicate = nullptr;
    internal::ProcessState* process = internal::CurrentProcess();
    internal::HandleEntry entry;
    if (process == nullptr || !internal::LookupHandle(*process, source, &entry)) return STATUS_INVALID_HANDLE;
    // Handles that carry close work, such as files, are refused.
    if (entry.onClose) return STATUS_NOT_SUPPORTED;
    if ((entry.granted & access) != access) return STATUS_ACCESS_DENIED;
    // The duplicate gets exactly the requested access, a subset of the source's; asking for 0
    // gives a handle with no rights.
    entry.granted = access;
    *duplicate = internal::InsertHandle(*process, std::move(entry));
    return STATUS_SUCCESS;
}

}  // namespace sim::user
