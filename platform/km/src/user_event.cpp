// Events of the simulated user mode: kernel event objects that a process holds by handle.
#include "sim/user_event.h"

#include <atomic>

#include "km/io.h"
#include "km/irql.h"
#include "km/object_reference.h"
#include "km/status.h"
#include "km/sync.h"
#include "object_reference.h"
#include "sim/runtime.h"
#include "user_process_internal.h"

namespace {

_OBJECT_TYPE g_eventType{"Event"};
POBJECT_TYPE g_eventTypePointer = &g_eventType;
// Raised in the constructor and lowered in the destructor, so it counts EventObjects alive;
// LiveEventObjects reads it.
std::atomic<ULONG> g_liveEvents{0};

class EventObject final : public sim::ReferencedObject {
public:
    EventObject(bool manualReset, bool initialState) {
        // manualReset picks a notification event; otherwise it is a synchronization event.
        KeInitializeEvent(&m_event, manualReset ? NotificationEvent : SynchronizationEvent, initialState ? TRUE : FALSE);
        ++g_liveEvents;
    }
    ~EventObject() override { --g_liveEvents; }
    const char* TypeName() const override { return "Event"; }
    POBJECT_TYPE ObjectType() const override { return &g_eventType; }
    PVOID Body() override { return &m_event; }

private:
    KEVENT m_event;
};

// The event behind a handle of the calling thread's process, if the handle grants `access`.
NTSTATUS EventOf(HANDLE handle, ACCESS_MASK access, std::shared_ptr<EventObject>* event) {
    sim::user::internal::ProcessState* process = sim::user::internal::CurrentProcess();
    sim::user::internal::HandleEntry entry;
    // A null process (a thread in the system process) and an unknown handle both give
    // STATUS_INVALID_HANDLE; the type is checked next, then access.
    if (process == nullptr || !sim::user::internal::LookupHandle(*process, handle, &entry)) return STATUS_INVALID_HANDLE;
    *event = std::dynamic_pointer_cast<EventObject>(entry.object);
    if (*event == nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
    // Every requested bit must be granted: a handle granted only SYNCHRONIZE fails for
    // EVENT_MODIFY_STATE.
    if ((entry.granted & access) != access) return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {
POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;
}

namespace sim::user {

HANDLE CreateEvent(bool manualReset, bool initialState) {
    sim::RequireIrql(PASSIVE_LEVEL, "CreateEvent");
    internal::ProcessState* process = internal::CurrentProcess();
    // A thread in the system process gets a null handle, not a status.
    if (process == nullptr) return nullptr;
    // Full access and no close work: closing the handle only drops its reference.
    return internal::InsertHandle(*process, {std::make_shared<EventObject>(manualReset, initialState), EVENT_ALL_ACCESS, {}});
}

NTSTATUS SetEvent(HANDLE event) {
    std::shared_ptr<EventObject> object;
    const NTSTATUS status = EventOf(event, EVENT_MODIFY_STATE, &object);
    if (NT_SUCCESS(status)) KeSetEvent(static_cast<PRKEVENT>(object->Body()), IO_NO_INCREMENT, FALSE);
    return status;
}

NTSTATUS ResetEvent(HANDLE event) {
    std::shared_ptr<EventObject> object;
    const NTSTATUS status = EventOf(event, EVENT_MODIFY_STATE, &object);
    if (NT_SUCCESS(status)) KeClearEvent(static_cast<PRKEVENT>(object->Body()));
    return status;
}

NTSTATUS WaitForSingleObject(HANDLE event, std::chrono::nanoseconds timeout) {
    sim::RequireIrql(PASSIVE_LEVEL, "WaitForSingleObject");
    std::shared_ptr<EventObject> object;  // keeps the event alive while the thread waits
    NTSTATUS status = EventOf(event, SYNCHRONIZE, &object);
    if (!NT_SUCCESS(status)) return status;
    LARGE_INTEGER relative;
    // The timeout becomes a negative relative count in 100 ns units: 1 ms is -10000. Remainders
    // are dropped, so anything under 100 ns becomes 0.
    relative.QuadPart = -(timeout.count() / 100);
    const bool forever = timeout == std::chrono::nanoseconds::max();
    status = KeWaitForSingleObject(object->Body(), UserRequest, UserMode, FALSE, forever ? nullptr : &relative);
    // STATUS_WAIT_0 becomes STATUS_SUCCESS; any other status, such as a timeout, passes through.
    return status == STATUS_WAIT_0 ? STATUS_SUCCESS : status;
}

ULONG LiveEventObjects() { return g_liveEvents.load(); }

}  // namespace sim::user
