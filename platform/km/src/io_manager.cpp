// Device objects, IRPs and their completion, as the I/O manager handles them.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "armed_objects.h"
#include "io_internal.h"
#include "km/io.h"
#include "km/sync.h"
#include "km/irql.h"
#include "object_reference.h"
#include "sim/clock_wait.h"
#include "sim/io_control.h"
#include "sim/runtime.h"
#include "thread_state.h"

#define DRIVER_VERIFIER_IOMANAGER_VIOLATION 0x000000C9UL

// Per-IRP bookkeeping reached through irp->Sim. NewIrp creates it, DeleteIrp frees it, and
// IoReuseIrp keeps it.
struct SimIrpState {
    bool driverAllocated = false;
    // An IRP from IoBuildDeviceIoControlRequest: the I/O manager reports and frees it.
    bool threaded = false;
    // userEvent and userStatus are set only for threaded IRPs; completion signals and fills them.
    PKEVENT userEvent = nullptr;
    PIO_STATUS_BLOCK userStatus = nullptr;
    PVOID systemBuffer = nullptr;  // buffered requests: input in, output out
    PVOID outputBuffer = nullptr;
    ULONG outputLength = 0;
    // Cleared before a completion routine runs, so a routine that takes the IRP back with
    // STATUS_MORE_PROCESSING_REQUIRED can later complete it again without a double-completion bug
    // check.
    bool completed = false;  // set while the IRP travels up; cleared when a routine reclaims it
    // Guards finished and final between the completing thread and Request::Send, which waits on
    // done.
    std::mutex lock;
    sim::clock::WaitQueue done;
    bool finished = false;   // reached the I/O manager
    IO_STATUS_BLOCK final{};
};

namespace {

// Every member is guarded by lock. named and nameOf are kept as mirror images of each other.
// openFiles has an entry only for devices that have at least one open file.
struct IoState {
    std::mutex lock;
    std::set<PIRP> driverIrps;
    std::set<PDEVICE_OBJECT> devices;
    std::map<std::u16string, PDEVICE_OBJECT> named;   // device names, case as created
    std::map<PDEVICE_OBJECT, std::u16string> nameOf;
    std::map<PDEVICE_OBJECT, size_t> openFiles;        // file objects still referenced
};

IoState& State() {
    static IoState state;
    return state;
}

// Returns null if calloc fails. IRPs from IoAllocateIrp are recorded in driverIrps so that
// IoFreeIrp and LiveDriverAllocatedIrps can check them.
PIRP NewIrp(CHAR stackSize, bool driverAllocated) {
    if (stackSize < 1) {
        sim::BugCheck(NO_MORE_IRP_STACK_LOCATIONS, 0, ULONG_PTR(stackSize), 0, 0,
                      "an IRP needs at least one stack location, %d requested", stackSize);
    }
    // The stack locations sit directly after the IRP in one zeroed block. For stackSize 2 the
    // block is sizeof(IRP) plus two locations.
    const size_t bytes = sizeof(IRP) + size_t(stackSize) * sizeof(IO_STACK_LOCATION);
    auto* irp = static_cast<PIRP>(calloc(1, bytes));
    if (irp == nullptr) return nullptr;
    irp->Sim = new SimIrpState;
    irp->Sim->driverAllocated = driverAllocated;
    irp->StackCount = stackSize;
    // The IRP starts one past its last location: CurrentLocation is stackSize + 1 and the pointer
    // is at index stackSize. With stackSize 2, the first IoCallDriver moves it to location 2
    // (index 1) and the second to location 1 (index 0).
    irp->CurrentLocation = CHAR(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
    if (driverAllocated) {
        std::lock_guard<std::mutex> guard(State().lock);
        State().driverIrps.insert(irp);
    }
    return irp;
}

// Does not touch driverIrps, so IoFreeIrp removes the IRP from that set before calling this. free
// of a null systemBuffer does nothing.
void DeleteIrp(PIRP irp) {
    free(irp->Sim->systemBuffer);
    delete irp->Sim;
    free(irp);
}

// Length counts bytes, not characters, and the buffer is not read past it. A Length of 10 gives 5
// characters.
std::u16string NameText(PCUNICODE_STRING name) {
    return std::u16string(name->Buffer, name->Length / sizeof(WCHAR));
}

_OBJECT_TYPE g_fileType{"File"};

// A file object from IoGetDeviceObjectPointer. It keeps its device object's open count up while
// referenced, so that deleting the device under it is caught.
class OpenFile final : public sim::ReferencedObject {
public:
    // While this object lives, it keeps the named device's open-file count raised. IoDeleteDevice
    // bug checks on any device that still has a count.
    explicit OpenFile(PDEVICE_OBJECT device) {
        m_body.DeviceObject = device;
        sim::io_internal::CountOpenFile(device, true);
    }
    ~OpenFile() override { sim::io_internal::CountOpenFile(m_body.DeviceObject, false); }
    const char* TypeName() const override { return "File"; }
    POBJECT_TYPE ObjectType() const override { return &g_fileType; }
    PVOID Body() override { return &m_body; }

private:
    FILE_OBJECT m_body{};
};

// A cancelled IRP invokes the routine if SL_INVOKE_ON_CANCEL is set. Otherwise the status picks
// the flag. NT_SUCCESS is false for warning statuses, so those select SL_INVOKE_ON_ERROR.
bool ShouldInvoke(UCHAR control, const IRP* irp) {
    if (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)) return true;
    return (control & (NT_SUCCESS(irp->IoStatus.Status) ? SL_INVOKE_ON_SUCCESS : SL_INVOKE_ON_ERROR)) != 0;
}

}  // namespace

extern "C" {

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize,
                        PUNICODE_STRING deviceName, ULONG deviceType, ULONG characteristics,
                        BOOLEAN exclusive, PDEVICE_OBJECT* deviceObject) {
    sim::RequireIrql(PASSIVE_LEVEL, "IoCreateDevice");
    sim::RequireArgument(driverObject, "IoCreateDevice", "DriverObject");
    sim::RequireArgument(deviceObject, "IoCreateDevice", "DeviceObject");
    auto* device = static_cast<PDEVICE_OBJECT>(calloc(1, sizeof(DEVICE_OBJECT)));
    // The device object and its extension are separate zeroed blocks. On failure both are freed;
    // free of a null pointer does nothing.
    void* extension = deviceExtensionSize != 0 ? calloc(1, deviceExtensionSize) : nullptr;
    if (device == nullptr || (deviceExtensionSize != 0 && extension == nullptr)) {
        free(device);
        free(extension);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    device->DriverObject = driverObject;
    device->DeviceExtension = extension;
    device->SimExtensionSize = deviceExtensionSize;
    device->DeviceType = deviceType;
    device->Characteristics = characteristics;
    device->Flags = DO_DEVICE_INITIALIZING;
    // A device on its own needs one stack location. IoAttachDeviceToDeviceStack raises the count
    // for devices attached above it.
    device->StackSize = 1;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        // A null or empty name leaves the device unnamed. A name already in use frees both blocks
        // and returns STATUS_OBJECT_NAME_COLLISION before the device is linked anywhere.
        if (deviceName != nullptr && deviceName->Length != 0) {
            const std::u16string name = NameText(deviceName);
            if (State().named.count(name) != 0) {
                free(device);
                free(extension);
                return STATUS_OBJECT_NAME_COLLISION;
            }
            State().named[name] = device;
            State().nameOf[device] = name;
        }
        State().devices.insert(device);
    }
    // New devices go to the head of the driver's DeviceObject list, so the list runs newest first.
    device->NextDevice = driverObject->DeviceObject;
    driverObject->DeviceObject = device;
    *deviceObject = device;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT deviceObject) {
    sim::RequireIrql(PASSIVE_LEVEL, "IoDeleteDevice");
    {
        std::lock_guard<std::mutex> guard(State().lock);
        IoState& state = State();
        // A pointer that was never created, or is already deleted, is not in devices, so a second
        // IoDeleteDevice bug checks here.
        if (state.devices.erase(deviceObject) == 0) {
            sim::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, 0, ULONG_PTR(deviceObject), 0, 0,
                          "IoDeleteDevice of %p, which is not a live device object", deviceObject);
        }
        const auto open = state.openFiles.find(deviceObject);
        if (open != state.openFiles.end()) {
            sim::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, 0, ULONG_PTR(deviceObject),
                          open->second, 0,
                          "IoDeleteDevice of %p while %zu file object(s) on it are still "
                          "referenced (an open handle, or a missing ObDereferenceObject after "
                          "IoGetDeviceObjectPointer)",
                          deviceObject, open->second);
        }
        const auto name = state.nameOf.find(deviceObject);
        if (name != state.nameOf.end()) {
            state.named.erase(name->second);
            state.nameOf.erase(name);
        }
    }
    // This is checked only for the device being deleted, after the IoState lock is dropped. A
    // device that still has something attached above it is not checked here.
    if (deviceObject->SimAttachedTo != nullptr) {
        sim::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, 0, ULONG_PTR(deviceObject), 0, 0,
                      "IoDeleteDevice of %p while it is still attached to a device stack",
                      deviceObject);
    }
    // Looks for an armed object anywhere in the device object and, separately, in the extension,
    // whose size was recorded at creation.
    sim::verifier::RequireNoArmedObjectIn(deviceObject, sizeof(DEVICE_OBJECT), "IoDeleteDevice");
    if (deviceObject->DeviceExtension != nullptr) {
        sim::verifier::RequireNoArmedObjectIn(deviceObject->DeviceExtension, deviceObject->SimExtensionSize,
                                              "IoDeleteDevice (the device extension)");
    }
    sim::io_internal::ForgetDevice(deviceObject);
    // Unlinks the device from its driver's list. The walk relies on IoCreateDevice having linked
    // every live device into that list.
    PDEVICE_OBJECT* link = &deviceObject->DriverObject->DeviceObject;
    while (*link != deviceObject) link = &(*link)->NextDevice;
    *link = deviceObject->NextDevice;
    free(deviceObject->DeviceExtension);
    free(deviceObject);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAttachDeviceToDeviceStack");
    sim::RequireArgument(sourceDevice, "IoAttachDeviceToDeviceStack", "SourceDevice");
    sim::RequireArgument(targetDevice, "IoAttachDeviceToDeviceStack", "TargetDevice");
    // The new device goes on the current top of the stack, which may be above targetDevice. That
    // top is what the function returns.
    PDEVICE_OBJECT top = targetDevice;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    top->AttachedDevice = sourceDevice;
    sourceDevice->SimAttachedTo = top;
    // One more location than the device beneath it. Attaching to a lone device gives 2, and a
    // third device on top gets 3.
    sourceDevice->StackSize = CHAR(top->StackSize + 1);
    return top;
}

void IoDetachDevice(PDEVICE_OBJECT targetDevice) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoDetachDevice");
    PDEVICE_OBJECT upper = targetDevice->AttachedDevice;
    if (upper == nullptr) {
        sim::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, 0, ULONG_PTR(targetDevice), 0, 0,
                      "IoDetachDevice of %p, which has nothing attached", targetDevice);
    }
    // Unlinks only the pair formed by targetDevice and the device directly above it. Clearing
    // SimAttachedTo allows that upper device to be deleted.
    upper->SimAttachedTo = nullptr;
    targetDevice->AttachedDevice = nullptr;
}

// chargeQuota has no effect. The IRP counts as driver allocated, so it must be released with
// IoFreeIrp.
PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN chargeQuota) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
    return NewIrp(stackSize, true);
}

void IoFreeIrp(PIRP irp) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");
    sim::RequireArgument(irp, "IoFreeIrp", "Irp");
    {
        std::lock_guard<std::mutex> guard(State().lock);
        if (State().driverIrps.erase(irp) == 0) {
            sim::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, 0x0F, ULONG_PTR(irp), 0, 0,
                          "IoFreeIrp of %p, which is not an IRP the driver allocated (or was freed)",
                          irp);
        }
    }
    DeleteIrp(irp);
}

// Keeps the SimIrpState, so driverAllocated and any membership in driverIrps carry over. The IRP
// and all its stack locations are zeroed, then repositioned one past the last location as NewIrp
// leaves it.
void IoReuseIrp(PIRP irp, NTSTATUS status) {
    sim::RequireArgument(irp, "IoReuseIrp", "Irp");
    SimIrpState* state = irp->Sim;
    const CHAR stackSize = irp->StackCount;
    memset(irp, 0, sizeof(IRP) + size_t(stackSize) * sizeof(IO_STACK_LOCATION));
    irp->Sim = state;
    state->completed = false;
    state->finished = false;
    irp->StackCount = stackSize;
    irp->CurrentLocation = CHAR(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
    irp->IoStatus.Status = status;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    sim::RequireArgument(deviceObject, "IoCallDriver", "DeviceObject");
    sim::RequireArgument(irp, "IoCallDriver", "Irp");
    // Each call moves down one location. Reaching location 0 means the IRP was sent through more
    // devices than it has locations.
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0) {
        sim::BugCheck(NO_MORE_IRP_STACK_LOCATIONS, ULONG_PTR(irp), 0, 0, 0,
                      "IoCallDriver: IRP %p has no stack location left for device %p", irp,
                      deviceObject);
    }
    irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
    // Records which device is handling this location; IofCompleteRequest later passes it to the
    // completion routine set by the driver above.
    stack->DeviceObject = deviceObject;
    const UCHAR major = stack->MajorFunction;
    PDRIVER_DISPATCH dispatch = deviceObject->DriverObject->MajorFunction[major];
    if (dispatch == nullptr) {
        sim::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, 0, ULONG_PTR(irp), major, 0,
                      "IoCallDriver: the driver has no dispatch routine for major function 0x%X",
                      major);
    }
    // The dispatch routine must return at the IRQL it was called at.
    const KIRQL before = KeGetCurrentIrql();
    const NTSTATUS status = dispatch(deviceObject, irp);
    const KIRQL after = KeGetCurrentIrql();
    if (after != before) {
        sim::BugCheck(IRQL_NOT_LESS_OR_EQUAL, 0, after, before, 0,
                      "dispatch routine for major function 0x%X returned at IRQL %u, called at %u",
                      major, after, before);
    }
    return status;
}

// Unwinds from the current location up to the top. Each location's completion routine runs with
// the device of the location above it, or null at the top. Only an IRP that reaches the top goes
// on to the I/O manager.
void IofCompleteRequest(PIRP irp, CHAR priorityBoost) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    sim::RequireArgument(irp, "IoCompleteRequest", "Irp");
    SimIrpState* state = irp->Sim;
    if (state->completed) {
        sim::BugCheck(MULTIPLE_IRP_COMPLETE_REQUESTS, ULONG_PTR(irp), 0, 0, 0,
                      "IoCompleteRequest of IRP %p, which is already completed", irp);
    }
    if (irp->IoStatus.Status == STATUS_PENDING) {
        sim::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, 0x0E, ULONG_PTR(irp), 0, 0,
                      "IoCompleteRequest of IRP %p with STATUS_PENDING", irp);
    }
    state->completed = true;
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
        // The flag is taken from the location being left. When no routine runs, it is copied up
        // with IoMarkIrpPending so the pending mark reaches the top of the stack.
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        const PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        const PVOID context = stack->Context;
        const UCHAR control = stack->Control;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        const bool hasUpper = irp->CurrentLocation <= irp->StackCount;
        PDEVICE_OBJECT upperDevice = hasUpper ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
        if (routine != nullptr && ShouldInvoke(control, irp)) {
            // A routine that returns STATUS_MORE_PROCESSING_REQUIRED owns the IRP again and may
            // reuse or free it before returning: nothing here touches the IRP after that.
            state->completed = false;
            if (routine(upperDevice, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
            state->completed = true;
        } else if (irp->PendingReturned && hasUpper) {
            IoMarkIrpPending(irp);
        }
    }
    // An IRP from IoAllocateIrp must be stopped by a completion routine returning
    // STATUS_MORE_PROCESSING_REQUIRED, so reaching the top bug checks.
    if (state->driverAllocated) {
        sim::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, 0x0F, ULONG_PTR(irp), 0, 0,
                      "IRP %p allocated by the driver was completed to the I/O manager; its "
                      "completion routine must return STATUS_MORE_PROCESSING_REQUIRED",
                      irp);
    }
    if (state->threaded) {
        // Output is copied only for buffered requests that have an output buffer and no error
        // status. The copy is the smaller of Information and the output length: Information 100
        // with a 64-byte buffer copies 64 bytes.
        if (state->systemBuffer != nullptr && state->outputBuffer != nullptr && !NT_ERROR(irp->IoStatus.Status)) {
            const size_t bytes = irp->IoStatus.Information < state->outputLength
                                     ? size_t(irp->IoStatus.Information)
                                     : size_t(state->outputLength);
            memcpy(state->outputBuffer, state->systemBuffer, bytes);
        }
        *state->userStatus = irp->IoStatus;
        // The event pointer is saved first, because DeleteIrp frees the SimIrpState that holds it.
        // The event is set only after the IRP is gone.
        PKEVENT event = state->userEvent;
        DeleteIrp(irp);
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        return;
    }
    // An IRP from sim::io::Request is not freed here: the final status is recorded and Send is
    // woken, and ~Request frees the IRP.
    std::lock_guard<std::mutex> guard(state->lock);
    state->final = irp->IoStatus;
    state->finished = true;
    state->done.NotifyAll();
}

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject,
                                   PVOID inputBuffer, ULONG inputBufferLength, PVOID outputBuffer,
                                   ULONG outputBufferLength, BOOLEAN internalDeviceIoControl,
                                   PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
    sim::RequireIrql(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
    sim::RequireArgument(deviceObject, "IoBuildDeviceIoControlRequest", "DeviceObject");
    sim::RequireArgument(event, "IoBuildDeviceIoControlRequest", "Event");
    sim::RequireArgument(ioStatusBlock, "IoBuildDeviceIoControlRequest", "IoStatusBlock");
    // The low two bits of the control code select the transfer method. The direct methods bug
    // check, so only buffered and neither are built.
    const ULONG method = ioControlCode & 3;
    if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
        sim::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, 0, ioControlCode, 0, 0,
                      "IoBuildDeviceIoControlRequest: direct-I/O codes are not simulated (0x%08X)",
                      ioControlCode);
    }
    PIRP irp = NewIrp(deviceObject->StackSize, false);
    if (irp == nullptr) return nullptr;
    SimIrpState* state = irp->Sim;
    state->threaded = true;
    state->userEvent = event;
    state->userStatus = ioStatusBlock;
    // The next location is the one IoCallDriver will make current, so the parameters are placed
    // where the first driver reads them.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    stack->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
    if (method == METHOD_BUFFERED) {
        // The system buffer is sized to the larger of the two lengths. With input 8 and output 32
        // it is 32 bytes: the first 8 are copied from the input and the rest are zero.
        const ULONG size = inputBufferLength > outputBufferLength ? inputBufferLength : outputBufferLength;
        if (size != 0) {
            state->systemBuffer = calloc(1, size);
            if (state->systemBuffer == nullptr) {
                DeleteIrp(irp);
                return nullptr;
            }
            if (inputBuffer != nullptr) memcpy(state->systemBuffer, inputBuffer, inputBufferLength);
            state->outputBuffer = outputBuffer;
            state->outputLength = outputBufferLength;
        }
        irp->AssociatedIrp.SystemBuffer = state->systemBuffer;
    } else {
        // Method neither passes the caller's pointers through unchanged.
        stack->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
        irp->UserBuffer = outputBuffer;
    }
    return irp;
}

// The name must match a created device name exactly, as std::map compares it. The file object
// counts against the named device, while *deviceObject receives the top of that device's stack.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING objectName, ACCESS_MASK desiredAccess,
                                  PFILE_OBJECT* fileObject, PDEVICE_OBJECT* deviceObject) {
    sim::RequireIrql(PASSIVE_LEVEL, "IoGetDeviceObjectPointer");
    sim::RequireArgument(objectName, "IoGetDeviceObjectPointer", "ObjectName");
    sim::RequireArgument(fileObject, "IoGetDeviceObjectPointer", "FileObject");
    sim::RequireArgument(deviceObject, "IoGetDeviceObjectPointer", "DeviceObject");
    // An empty name, or one with a null buffer, is rejected before the lookup.
    if (objectName->Length == 0 || objectName->Buffer == nullptr) return STATUS_OBJECT_NAME_INVALID;
    PDEVICE_OBJECT device = nullptr;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        const auto found = State().named.find(NameText(objectName));
        if (found == State().named.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        device = found->second;
    }
    PDEVICE_OBJECT top = device;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    *fileObject = static_cast<PFILE_OBJECT>(sim::ReferenceNewObject(std::make_shared<OpenFile>(device)));
    *deviceObject = top;
    return STATUS_SUCCESS;
}

}  // extern "C"

namespace sim::io {

// The request is sent to the top of the stack. Its IRP has as many locations as that top device's
// StackSize.
Request::Request(PDEVICE_OBJECT device, UCHAR majorFunction, UCHAR minorFunction) {
    m_top = device;
    while (m_top->AttachedDevice != nullptr) m_top = m_top->AttachedDevice;
    // IRP allocation failure ends the process instead of returning an error.
    m_irp = NewIrp(m_top->StackSize, false);
    if (m_irp == nullptr) abort();
    // Plug and play IRPs start as "not supported": only a driver that handles one changes it.
    m_irp->IoStatus.Status = majorFunction == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    m_irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION stack = Stack();
    stack->MajorFunction = majorFunction;
    stack->MinorFunction = minorFunction;
}

Request::~Request() { DeleteIrp(m_irp); }

PIO_STACK_LOCATION Request::Stack() const { return IoGetNextIrpStackLocation(m_irp); }

// Blocks until the IRP reaches the I/O manager, then returns both what dispatch returned and the
// final status and information.
Completion Request::Send() {
    Completion result{};
    result.returned = IoCallDriver(m_top, m_irp);
    SimIrpState* state = m_irp->Sim;
    std::unique_lock<std::mutex> guard(state->lock);
    // Only catches a driver that never completes: real time on a loaded machine varies a lot,
    // and virtual time can pass any amount while the IRP legitimately waits for it.
    const sim::clock::HangGuard hangGuard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The loop ends when the IRP finishes or the real-time hang guard expires. Any other wake-up
    // rechecks finished and waits again.
    while (!state->finished &&
           state->done.Wait(guard, sim::clock::kNever, "sim::io::Request::Send: the IRP's completion", hangGuard) !=
               sim::clock::WaitResult::HangGuard) {
    }
    if (!state->finished) {
        guard.unlock();
        sim::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, 0, ULONG_PTR(m_irp), 0, 0,
                      "IRP %p was never completed (dispatch returned 0x%08X)", m_irp,
                      ULONG(result.returned));
    }
    // A dispatch that returned STATUS_PENDING may complete with any status. Any other return value
    // must equal the completion status.
    if (result.returned != STATUS_PENDING && result.returned != state->final.Status) {
        guard.unlock();
        sim::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, 0x13, ULONG_PTR(m_irp), 0, 0,
                      "IoCallDriver returned 0x%08X but the IRP completed with 0x%08X",
                      ULONG(result.returned), ULONG(state->final.Status));
    }
    result.status = state->final.Status;
    result.information = state->final.Information;
    return result;
}

// Counts the driver's DeviceObject list, which IoCreateDevice adds to and IoDeleteDevice removes
// from.
size_t LiveDeviceObjects(PDRIVER_OBJECT driver) {
    size_t count = 0;
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
        ++count;
    }
    return count;
}

// Uses the same open-file accounting as OpenFile, so IoDeleteDevice also catches file objects
// counted through this call.
void CountFrameworkFile(PDEVICE_OBJECT device, bool opened) { io_internal::CountOpenFile(device, opened); }

// Counts IRPs from IoAllocateIrp that IoFreeIrp has not yet freed.
size_t LiveDriverAllocatedIrps() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().driverIrps.size();
}

}  // namespace sim::io

namespace sim::io_internal {

void CountOpenFile(PDEVICE_OBJECT device, bool opened) {
    std::lock_guard<std::mutex> guard(State().lock);
    auto& openFiles = State().openFiles;
    if (opened) {
        // operator[] creates the entry at zero for the first open. The entry is erased when its
        // count returns to zero, so IoDeleteDevice finds entries only for devices that still have
        // open files.
        ++openFiles[device];
    } else if (--openFiles[device] == 0) {
        openFiles.erase(device);
    }
}

}  // namespace sim::io_internal
