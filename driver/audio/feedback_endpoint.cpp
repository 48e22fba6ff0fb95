// The playback feedback endpoint: its nominal value, the reads, and their decoding. Everything
// here runs at <= DISPATCH_LEVEL and stays non-paged.
#include "usb_audio_client.h"

#include "audio/packet_sizes.h"
#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"

namespace {

// Frames of feedback packets one read covers.
constexpr ULONG kFeedbackBufferFrames = 4;

// A feedback read in flight. The transfer layer hands the URB to ValidateTransfer, which
// decodes its packets into `value`, before it frees the URB and reports through
// FeedbackReadComplete.
struct FeedbackRead {
    UsbTransferCallback callback;
    PVOID context;
    ULONG value;  // average of the packets, 16.16 frames per bus interval
};

void FeedbackReadComplete(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG frames) {
    UNREFERENCED_PARAMETER(bytes);
    UNREFERENCED_PARAMETER(frames);
    auto* read = static_cast<FeedbackRead*>(context);
    const UsbTransferCallback callback = read->callback;
    PVOID callerContext = read->context;
    const bool succeeded = NT_SUCCESS(status);
    const ULONG value = succeeded ? read->value : 0;
    delete read;
    callback(status, value, succeeded ? startFrame : 0, callerContext, 0);
}

}  // namespace

ULONG CUSBAudioCL::NominalFeedback(ULONG direction) const {
    const StreamingInterface* record = StreamFor(direction);
    if (record == nullptr) return 0;
    // In the device's own unit, frames per bus interval (a microframe at high speed) in both
    // directions: a playback packet of S bus intervals adds S steps of it, so the range check
    // of a reported value and the packet sizing agree.
    return NominalFeedbackValue(record->sampleRate, IsHighSpeed());
}

ULONG CUSBAudioCL::FeedbackBufferBytes() const {
    if (m_playback == nullptr || m_playback->feedbackPipe == nullptr) return 0;
    const USBD_PIPE_INFORMATION* pipe = m_playback->feedbackPipe;
    return ULONG(pipe->MaximumPacketSize) * kFeedbackBufferFrames * PacketsPerFrame(pipe);
}

NTSTATUS CUSBAudioCL::RecvFeedback(PVOID buffer, ULONG bytes, UsbTransferCallback callback, PVOID context) {
    if (m_playback == nullptr || m_playback->feedbackPipe == nullptr ||
        m_playback->feedbackPipe->PipeType != UsbdPipeTypeIsochronous) {
        return STATUS_INVALID_PARAMETER;
    }
    PUSBD_PIPE_INFORMATION pipe = m_playback->feedbackPipe;
    const ULONG packetBytes = pipe->MaximumPacketSize;
    if (packetBytes == 0) return STATUS_INVALID_PARAMETER;
    auto* read = new (g_driver.poolType, kDriverPoolTag) FeedbackRead{callback, context, 0};
    if (read == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const ULONG packets = bytes > packetBytes ? (bytes + packetBytes - 1) / packetBytes : 1;
    PURB urb = nullptr;
    NTSTATUS status = BuildIsochUrb(pipe, packets, kCaptureTransferFlags, buffer, nullptr, bytes, 0, &urb);
    if (!NT_SUCCESS(status)) {
        delete read;
        return status;
    }
    for (ULONG k = 0; k < packets; ++k) urb->UrbIsochronousTransfer.IsoPacket[k].Offset = k * packetBytes;
    status = SubmitBuiltTransfer(pipe, urb, UsbTransferRole::kFeedbackRead, nullptr, 0, FeedbackReadComplete, read);
    if (!NT_SUCCESS(status)) delete read;
    return status;
}

void CUSBAudioCL::DecodeFeedbackRead(NTSTATUS status, PURB urb, PVOID context) {
    auto* read = static_cast<FeedbackRead*>(context);
    read->value = 0;
    if (!NT_SUCCESS(status)) return;
    const _URB_ISOCH_TRANSFER& transfer = urb->UrbIsochronousTransfer;
    ULONG received = 0;
    for (ULONG k = 0; k < transfer.NumberOfPackets; ++k) received += transfer.IsoPacket[k].Length;
    if (received == 0) {
        BRK7_TRACE_INFO(360, "feedback read of %u packets brought no data", transfer.NumberOfPackets);
        return;
    }
    FeedbackState& feedback = m_playback->feedback;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&feedback.lock, &lock);
    ULONG lastDecoded = feedback.lastDeviceValue;
    // The transfer layer has already moved the packets' data back to back.
    read->value = AverageFeedbackPackets(static_cast<const UCHAR*>(transfer.TransferBuffer),
                                         transfer.TransferBufferLength, transfer.IsoPacket, transfer.NumberOfPackets,
                                         PacketDataLayout::kBackToBack, feedback.lastDeviceValue, &lastDecoded);
    feedback.lastDeviceValue = lastDecoded;
    KeReleaseInStackQueuedSpinLock(&lock);
}
