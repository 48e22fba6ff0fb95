/*
 * Handles the streaming requests of the private channel and the cleanup of a streaming handle.
 * Each handler gets an AsioRequest whose handle state and buffer lengths the request table has
 * already checked, reaches the device through the handle's PrivateChannelHost, acts on the host's
 * AsioFifoPair and engine, and then moves the handle's state. Prepare leads to prepared, start to
 * running, stop back to prepared, and unprepare to acquired. UnwindStreaming takes the same steps
 * backwards from whatever state the handle is in.
 */
#include "control/asio_streaming.h"

#include "base/driver_trace.h"
#include "control/asio_handle.h"
#include "control/private_channel_host.h"
#include "shared/asio_control.h"

namespace {

PrivateChannelHost* HostOf(const AsioRequest* request) { return request->handle->Host(); }
AsioFifoPair& FifosOf(const AsioRequest* request) { return HostOf(request)->AsioFifos(); }

// Writes exactly four bytes at the buffer start and reports four as the reply length, whatever the
// output length, so any larger output's tail is not counted. The caller must already know the
// output holds four bytes, either from the table's minimum or from the check in GetStreamPosition.
NTSTATUS ReplyValue(AsioRequest* request, ULONG value) {
    RtlCopyMemory(request->buffer, &value, sizeof value);
    request->information = sizeof value;
    return STATUS_SUCCESS;
}

// The request's fields in the order the channel checks them; the first that fails decides.
NTSTATUS CheckPrepareRequest(PrivateChannelHost* host, const ASIO_PREPARE_REQUEST& prepare) {
    CUSBAudioCL& usbAudio = host->UsbAudio();
    // Only the value 1 selects DSD; every other dsdMode value is treated as PCM.
    const bool dsd = prepare.dsdMode == 1;
    if (prepare.bufferFrames == 0) return STATUS_INVALID_PARAMETER;
    // The capture check comes before the both-off check. For example, captureEnable=1 and
    // playbackEnable=0 on a device without a capture stream yields STATUS_INVALID_DEVICE_REQUEST,
    // not STATUS_INVALID_PARAMETER.
    if (prepare.captureEnable != 0 && usbAudio.CaptureStream() == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (prepare.captureEnable == 0 && prepare.playbackEnable == 0) return STATUS_INVALID_PARAMETER;
    if (prepare.playbackEnable != 0 && usbAudio.PlaybackStream() == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (dsd && !host->IsDsdCapable()) return STATUS_INVALID_DEVICE_REQUEST;
    if (prepare.sampleType != BRK7_SAMPLE_TYPE_INTEGER && prepare.sampleType != BRK7_SAMPLE_TYPE_FLOAT) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A DSD request is accepted only with integer samples; DSD with float fails here even on a
    // DSD-capable device.
    if (dsd && prepare.sampleType == BRK7_SAMPLE_TYPE_FLOAT) return STATUS_INVALID_DEVICE_REQUEST;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS PrepareStreaming(AsioRequest* request) {
    PAGED_CODE();
    ASIO_PREPARE_REQUEST prepare;
    // The request is copied out of the shared system buffer first, because the reply below
    // overwrites those same bytes.
    RtlCopyMemory(&prepare, request->buffer, sizeof prepare);
    PrivateChannelHost* host = HostOf(request);
    NTSTATUS status = CheckPrepareRequest(host, prepare);
    if (!NT_SUCCESS(status)) return status;
    ASIO_PREPARE_REPLY reply = {0, 0};
    // If this fails, the handle keeps its state and information stays 0, so the caller gets no
    // bytes back.
    status = host->AsioFifos().Prepare(host, request->handle->AdapterInterface(), prepare, &reply);
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(510, "prepare failed: 0x%08X", ULONG(status));
        return status;
    }
    // The whole output is written: the caller is told it holds that many bytes, and none of
    // them may be left from the request or the system buffer's memory.
    RtlZeroMemory(request->buffer, request->outLength);
    RtlCopyMemory(request->buffer, &reply, sizeof reply);
    // Reports the full output length, not sizeof reply. A 64-byte output returns the reply
    // followed by zeros up to 64.
    request->information = request->outLength;
    // The state changes only after Prepare has succeeded, so the table never sees a prepared
    // handle without FIFOs.
    request->handle->SetState(kAsioHandlePrepared);
    return STATUS_SUCCESS;
}

NTSTATUS StartStreaming(AsioRequest* request) {
    PAGED_CODE();
    PrivateChannelHost* host = HostOf(request);
    // The handle becomes running only on success; after a failed start it stays prepared and can
    // be started again or unprepared.
    const NTSTATUS status = host->AsioFifos().Start(host->Engine());
    if (NT_SUCCESS(status)) request->handle->SetState(kAsioHandleRunning);
    return status;
}

NTSTATUS StopStreaming(AsioRequest* request) {
    PAGED_CODE();
    // Stopping cannot fail here, so the handle always returns to prepared.
    StopAsioStreaming(HostOf(request));
    request->handle->SetState(kAsioHandlePrepared);
    return STATUS_SUCCESS;
}

NTSTATUS UnprepareStreaming(AsioRequest* request) {
    PAGED_CODE();
    // The handle goes back to acquired: it still owns the device, but it has no prepared FIFOs.
    FifosOf(request).Unprepare(request->handle->AdapterInterface());
    request->handle->SetState(kAsioHandleAcquired);
    return STATUS_SUCCESS;
}

NTSTATUS OpenFifoGates(AsioRequest* request) {
    // Sends no reply and leaves the handle's state unchanged.
    FifosOf(request).FifoReady();
    return STATUS_SUCCESS;
}

// A short output is an invalid parameter here, not a short buffer: the client's contract.
NTSTATUS GetStreamPosition(AsioRequest* request) {
    // Unlike the other queries, this request checks its own output length.
    if (request->outLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    return ReplyValue(request, FifosOf(request).Position());
}

NTSTATUS SetClientPosition(AsioRequest* request) {
    ULONG position;
    // The table's minimum input length covers these four bytes.
    RtlCopyMemory(&position, request->buffer, sizeof position);
    FifosOf(request).SetClientPosition(position);
    return STATUS_SUCCESS;
}

NTSTATUS GetResetFlag(AsioRequest* request) { return ReplyValue(request, FifosOf(request).ResetFlag()); }

void StopAsioStreaming(PrivateChannelHost* host) {
    PAGED_CODE();
    // Leaves every handle's state alone; StopStreaming and UnwindStreaming set the state
    // themselves after calling this.
    host->AsioFifos().Stop(host->Engine());
}

void UnwindStreaming(CAsioHandle* handle) {
    PAGED_CODE();
    PrivateChannelHost* host = handle->Host();
    // These are two separate tests, not if/else. A running handle stops, becomes prepared, and
    // then meets the second test and unprepares, ending acquired. A handle in any other state
    // passes through unchanged.
    if (handle->State() == kAsioHandleRunning) {
        StopAsioStreaming(host);
        handle->SetState(kAsioHandlePrepared);
    }
    if (handle->State() == kAsioHandlePrepared) {
        host->AsioFifos().Unprepare(handle->AdapterInterface());
        handle->SetState(kAsioHandleAcquired);
    }
}
