#include "control/asio_channel.h"

#include "base/device_extension.h"
#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"
#include "control/asio_handle.h"
#include "control/asio_requests.h"

namespace {

// A counted reference on the device's adapter for a new handle. Removal, a device that left
// the bus and a device that never got an adapter refuse the open. Taking the reference under
// the extension mutex keeps the adapter alive: its last framework reference goes only after
// the removal request set the removed flag under the same mutex.
NTSTATUS ReferenceAdapterForOpen(DeviceExtension* extension, IAudioAdapter** adapter, PrivateChannelHost** host) {
    if (extension->initialized == 0) return STATUS_INVALID_DEVICE_REQUEST;
    KeWaitForSingleObject(&extension->mutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    // The device-gone flag is set by transfer completions without the mutex.
    if (extension->removed != 0 || InterlockedCompareExchange(&extension->deviceGone, 0, 0) != 0) {
        status = STATUS_DELETE_PENDING;
    } else if (extension->adapter == nullptr) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        *adapter = extension->adapter;
        *host = extension->channelHost;
        (*adapter)->AddRef();
    }
    KeReleaseMutex(&extension->mutex, FALSE);
    return status;
}

NTSTATUS Create(PDEVICE_OBJECT deviceObject, PFILE_OBJECT file) {
    IAudioAdapter* adapter = nullptr;
    PrivateChannelHost* host = nullptr;
    NTSTATUS status = ReferenceAdapterForOpen(DeviceExtensionOf(deviceObject), &adapter, &host);
    if (!NT_SUCCESS(status)) return status;
    auto* handle = new (g_driver.poolType, kDriverPoolTag) CAsioHandle(adapter, host);
    if (handle == nullptr) {
        adapter->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (file->FsContext2 != nullptr) {
        // Someone else's context: leave it alone.
        delete handle;
        adapter->Release();
        return STATUS_UNSUCCESSFUL;
    }
    file->FsContext2 = handle;
    RundownGate& gate = handle->Host()->PrivateChannelGate();
    if (!gate.Acquire()) {
        file->FsContext2 = nullptr;
        delete handle;
        adapter->Release();
        return STATUS_DELETE_PENDING;
    }
    handle->SetState(kAsioHandleOpened);
    gate.Release();
    return STATUS_SUCCESS;
}

CAsioHandle* HandleOf(PFILE_OBJECT file) { return static_cast<CAsioHandle*>(file->FsContext2); }

// The system sends cleanup when the last user handle goes, before close: the handle gives back
// what it holds, so another client can take the device at once.
NTSTATUS Cleanup(PFILE_OBJECT file) {
    CAsioHandle* handle = HandleOf(file);
    if (handle == nullptr) return STATUS_SUCCESS;
    PrivateChannelHost* host = handle->Host();
    RundownGate& gate = host->PrivateChannelGate();
    if (!gate.Acquire()) return STATUS_DELETE_PENDING;
    host->LockPrivateRequests();
    UnwindAsioHandle(handle);
    host->UnlockPrivateRequests();
    gate.Release();
    return STATUS_SUCCESS;
}

// Frees the handle whatever happens; the reference it held may be the adapter's last.
NTSTATUS Close(PFILE_OBJECT file) {
    CAsioHandle* handle = HandleOf(file);
    if (handle == nullptr) return STATUS_SUCCESS;
    RundownGate& gate = handle->Host()->PrivateChannelGate();
    NTSTATUS status = STATUS_DELETE_PENDING;
    if (gate.Acquire()) {
        handle->SetState(kAsioHandleClosed);
        gate.Release();
        status = STATUS_SUCCESS;
    }
    file->FsContext2 = nullptr;
    IAudioAdapter* adapter = handle->AdapterInterface();
    delete handle;
    adapter->Release();
    return status;
}

NTSTATUS DeviceControl(PIRP irp, PIO_STACK_LOCATION stack, ULONG_PTR* information) {
    CAsioHandle* handle = HandleOf(stack->FileObject);
    if (handle == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    PrivateChannelHost* host = handle->Host();
    RundownGate& gate = host->PrivateChannelGate();
    if (!gate.Acquire()) return STATUS_DELETE_PENDING;
    AsioRequest request = {handle, static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer),
                           stack->Parameters.DeviceIoControl.InputBufferLength,
                           stack->Parameters.DeviceIoControl.OutputBufferLength, 0};
    host->LockPrivateRequests();
    const NTSTATUS status = RunAsioRequest(stack->Parameters.DeviceIoControl.IoControlCode, &request);
    host->UnlockPrivateRequests();
    gate.Release();
    if (!NT_ERROR(status)) *information = request.information;
    return status;
}

}  // namespace

NTSTATUS DispatchAsioRequest(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG_PTR information = 0;
    NTSTATUS status;
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        status = Create(deviceObject, stack->FileObject);
        break;
    case IRP_MJ_CLEANUP:
        status = Cleanup(stack->FileObject);
        break;
    case IRP_MJ_CLOSE:
        status = Close(stack->FileObject);
        break;
    case IRP_MJ_DEVICE_CONTROL:
        status = DeviceControl(irp, stack, &information);
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_INFO(501, "private request 0x%X (major 0x%X) on %p: 0x%08X",
                        stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ? stack->Parameters.DeviceIoControl.IoControlCode : 0,
                        stack->MajorFunction, deviceObject, ULONG(status));
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
