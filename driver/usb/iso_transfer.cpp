// Asynchronous transfers: building the URB, sending it on a pooled IRP without waiting, and the
// completion routine that reports to the caller and recycles the URB, the context and the IRP.
// Everything here runs at PASSIVE or DISPATCH_LEVEL and stays non-paged.
#include "usb_client.h"

#include "base/driver_trace.h"
#include "usb/transfer_context.h"
#include "usb/usb_status_names.h"

namespace {

// What the client library allocates for n packets: the structure with one packet descriptor
// more than GET_ISO_URB_SIZE(n), and the URB's length field says so.
constexpr ULONG IsochUrbBytes(ULONG packets) {
    // With 12-byte packet descriptors, 8 packets give 96 bytes plus the structure, which already
    // holds one descriptor.
    return packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR) + sizeof(_URB_ISOCH_TRANSFER);
}
// Checked at the high-speed packet limit, so the USHORT cast in BuildIsochUrb cannot truncate a
// count that passes the limit check.
static_assert(IsochUrbBytes(kMaxIsochPacketsHighSpeed) <= 0xFFFF, "the URB's length field is 16 bits");

// Completion and tracing tell the two URB layouts apart by the function code that BuildTransferUrb
// writes into the header.
bool IsIsochronous(const URB* urb) { return urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER; }

// The packets of an IN transfer land at their offsets; the caller wants the data contiguous.
// Returns the bytes received.
ULONG CompactReceivedPackets(_URB_ISOCH_TRANSFER* transfer) {
    auto* data = static_cast<PUCHAR>(transfer->TransferBuffer);
    ULONG total = 0;
    // Example: 200-byte slots received as 200, 100 and 200 bytes. The second already sits at 200,
    // the third moves from 400 to 300, and 500 is returned. A lost packet has length 0 and leaves
    // no gap.
    for (ULONG k = 0; k < transfer->NumberOfPackets; ++k) {
        const USBD_ISO_PACKET_DESCRIPTOR& packet = transfer->IsoPacket[k];
        // Source and destination can overlap, so the memory is moved rather than copied.
        if (packet.Offset != total && packet.Length != 0) RtlMoveMemory(data + total, data + packet.Offset, packet.Length);
        total += packet.Length;
    }
    return total;
}

}  // namespace

// With no capture stream the call is an invalid parameter; with a stream but no data pipe it is
// not supported.
NTSTATUS CUSBCL::SubmitCaptureTransfer(PVOID buffer, ULONG bytes, UsbTransferCallback callback,
                                       PVOID context) {
    if (!m_hasCaptureStream) return STATUS_INVALID_PARAMETER;
    if (m_captureDataPipe == nullptr) return STATUS_NOT_SUPPORTED;
    return SubmitTransfer(m_captureDataPipe, buffer, bytes, kCaptureTransferFlags, callback, context, 0);
}

NTSTATUS CUSBCL::SubmitTransfer(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG bytes, ULONG flags,
                                UsbTransferCallback callback, PVOID context, ULONG startFrame) {
    PURB urb = nullptr;
    // A build failure leaves nothing allocated; from here on SubmitBuiltTransfer owns the URB and
    // frees it on every path.
    const NTSTATUS status = BuildTransferUrb(pipe, buffer, bytes, flags, startFrame, &urb);
    if (!NT_SUCCESS(status)) return status;
    return SubmitBuiltTransfer(pipe, urb, UsbTransferRole::kData, nullptr, 0, callback, context);
}

NTSTATUS CUSBCL::BuildIsochUrb(const USBD_PIPE_INFORMATION* pipe, ULONG packets, ULONG flags, PVOID buffer,
                               PMDL mdl, ULONG bytes, ULONG startFrame, PURB* urb) {
    *urb = nullptr;
    const ULONG limit = IsHighSpeed() ? kMaxIsochPacketsHighSpeed : kMaxIsochPacketsFullSpeed;
    // Each transfer must cover whole frames. At high speed with interval 1 that means a multiple
    // of 8 packets; at full speed, one packet a frame, any count up to the limit.
    if (packets == 0 || packets > limit || packets % PacketsPerFrame(pipe) != 0) {
        BRK7_TRACE_ERROR(245, "pipe 0x%02X: %u packets do not fit one transfer", pipe->EndpointAddress, packets);
        return STATUS_INVALID_PARAMETER;
    }
    // Any refusal by the allocator, its own size check included, surfaces as insufficient
    // resources. The block comes back zeroed, so packet lengths and statuses not set below start
    // at 0.
    if (!NT_SUCCESS(USBD_IsochUrbAllocate(m_clientHandle, packets, urb)) || *urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    _URB_ISOCH_TRANSFER& transfer = (*urb)->UrbIsochronousTransfer;
    transfer.Hdr.Length = USHORT(IsochUrbBytes(packets));
    transfer.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    transfer.PipeHandle = pipe->PipeHandle;
    transfer.TransferFlags = flags;
    transfer.TransferBuffer = buffer;
    transfer.TransferBufferMDL = mdl;
    transfer.TransferBufferLength = bytes;
    transfer.StartFrame = startFrame;
    transfer.NumberOfPackets = packets;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBCL::BuildTransferUrb(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG bytes, ULONG flags,
                                  ULONG startFrame, PURB* urb) {
    // Every non-isochronous pipe, interrupt included, gets a bulk-or-interrupt URB;
    // USBD_SHORT_TRANSFER_OK lets the device return fewer bytes than asked, such as 5 of 8.
    if (pipe->PipeType != UsbdPipeTypeIsochronous) {
        NTSTATUS status = USBD_UrbAllocate(m_clientHandle, urb);
        if (!NT_SUCCESS(status) || *urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = (*urb)->UrbBulkOrInterruptTransfer;
        transfer.Hdr.Length = sizeof(transfer);
        transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        transfer.PipeHandle = pipe->PipeHandle;
        transfer.TransferFlags = flags | USBD_SHORT_TRANSFER_OK;
        transfer.TransferBuffer = buffer;
        transfer.TransferBufferLength = bytes;
        return STATUS_SUCCESS;
    }

    const ULONG packetBytes = pipe->MaximumPacketSize;
    // A zero-sized packet cannot carry anything (and would divide by zero below).
    if (packetBytes == 0) return STATUS_INVALID_PARAMETER;
    // Ceiling division: 1000 bytes at 192 per packet are 5 full packets and a partial one, 6 in
    // all.
    ULONG packets = bytes / packetBytes + (bytes % packetBytes != 0 ? 1 : 0);
    // An unsupported interval is only traced; the transfer goes ahead.
    if (!IsSupportedIsoInterval(pipe->Interval)) {
        BRK7_TRACE_INFO(240, "pipe 0x%02X: interval %u is not supported", pipe->EndpointAddress, pipe->Interval);
    }
    const ULONG packetsPerFrame = PacketsPerFrame(pipe);
    // Rounded up to whole frames: 1000 bytes of 200-byte packets need 5, and at 8 packets a frame
    // that becomes 8.
    packets = (packets + packetsPerFrame - 1) / packetsPerFrame * packetsPerFrame;

    const NTSTATUS status = BuildIsochUrb(pipe, packets, flags, buffer, nullptr, bytes, startFrame, urb);
    if (!NT_SUCCESS(status)) return status;
    _URB_ISOCH_TRANSFER& transfer = (*urb)->UrbIsochronousTransfer;
    const bool in = (flags & USBD_TRANSFER_DIRECTION_IN) != 0;
    ULONG unassigned = bytes;
    for (ULONG k = 0; k < packets; ++k) {
        // Offsets are fixed slots of the packet size, so rounded-up packets point past the
        // requested length; the buffer needs whole packets of room.
        transfer.IsoPacket[k].Offset = k * packetBytes;
        if (in) continue;  // the bus reports what arrived
        // OUT lengths fill packets in turn. 1000 bytes over 6 packets of 192 give five of 192 and
        // one of 40, and packets beyond the data get 0, as the eighth packet of 1400 bytes in
        // 200-byte packets does.
        transfer.IsoPacket[k].Length = unassigned < packetBytes ? unassigned : packetBytes;
        unassigned -= transfer.IsoPacket[k].Length;
    }
    return STATUS_SUCCESS;
}

// Owns urb and extraBuffer from the call on. If no context or IRP is available, both are freed
// here and insufficient resources is returned; otherwise TransferComplete frees them.
NTSTATUS CUSBCL::SubmitBuiltTransfer(const USBD_PIPE_INFORMATION* pipe, PURB urb, UsbTransferRole role,
                                     PVOID extraBuffer, ULONG extraBufferBytes, UsbTransferCallback callback,
                                     PVOID context) {
    auto* transfer = static_cast<UsbTransferContext*>(ExAllocateFromLookasideListEx(&m_transferContexts));
    PIRP irp = transfer != nullptr ? m_irpPool.Take() : nullptr;
    if (irp == nullptr) {
        if (transfer != nullptr) ExFreeToLookasideListEx(&m_transferContexts, transfer);
        USBD_UrbFree(m_clientHandle, urb);
        if (extraBuffer != nullptr) ExFreePool(extraBuffer);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    transfer->urb = urb;
    transfer->callback = callback;
    transfer->callerContext = context;
    transfer->owner = this;
    transfer->extraBuffer = extraBuffer;
    transfer->extraBufferBytes = extraBufferBytes;
    // Recorded at submission from the packet count, so even a transfer the bus refuses reports its
    // frames: 8 packets at interval 2 are 2 frames.
    transfer->frames =
        IsIsochronous(urb) ? FramesForPackets(urb->UrbIsochronousTransfer.NumberOfPackets, pipe) : 0;
    transfer->role = role;

    // The request is written into the stack location for the target; the three TRUEs run
    // TransferComplete on success, error and cancel alike.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, TransferComplete, transfer, TRUE, TRUE, TRUE);
    // The outcome, even an immediate failure, arrives through TransferComplete.
    IoCallDriver(m_targetDevice, irp);
    // Success only means the IRP was sent; the callback carries the result.
    return STATUS_SUCCESS;
}

// Runs at the completion's IRQL, which is DISPATCH_LEVEL in the tests. It always returns
// STATUS_MORE_PROCESSING_REQUIRED because the IRP belongs to the pool and must not be completed
// further up.
NTSTATUS CUSBCL::TransferComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
    UNREFERENCED_PARAMETER(deviceObject);
    auto* transfer = static_cast<UsbTransferContext*>(context);
    if (transfer == nullptr || transfer->urb == nullptr || transfer->owner == nullptr) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    CUSBCL* owner = transfer->owner;
    PURB urb = transfer->urb;
    const NTSTATUS irpStatus = irp->IoStatus.Status;
    const bool isochronous = IsIsochronous(urb);
    ULONG bytes = 0;
    ULONG startFrame = 0;
    const ULONG frames = transfer->frames;
    if (isochronous) {
        _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
        startFrame = iso.StartFrame;
        if (NT_SUCCESS(irpStatus)) {
            // IN reports the compacted total of what arrived; OUT reports the requested length. A
            // failed transfer keeps 0 bytes but still reports its start frame.
            bytes = (iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? CompactReceivedPackets(&iso)
                                                                     : iso.TransferBufferLength;
        }
    } else if (NT_SUCCESS(irpStatus)) {
        bytes = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    }
    if (!NT_SUCCESS(irpStatus)) owner->TraceFailedTransfer(irpStatus, urb);
    // ValidateTransfer gets the byte count by pointer, and its returned status, not the IRP's, is
    // what the callback receives.
    const NTSTATUS status = owner->ValidateTransfer(irpStatus, urb, transfer->callerContext, transfer->role, &bytes);

    const UsbTransferCallback callback = transfer->callback;
    PVOID callerContext = transfer->callerContext;
    // Everything goes back before the callback: a caller may tear the object down as soon as
    // its last callback has run, so nothing of it is touched afterwards.
    USBD_UrbFree(owner->m_clientHandle, urb);
    if (transfer->extraBuffer != nullptr) ExFreePool(transfer->extraBuffer);
    ExFreeToLookasideListEx(&owner->m_transferContexts, transfer);
    // The IRP is back in the pool before the callback, so a callback that resubmits can be handed
    // this same IRP.
    owner->m_irpPool.Return(irp);
    callback(status, bytes, startFrame, callerContext, frames);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Does nothing unless tracing is on. For isochronous URBs it also lists every packet's offset,
// length and status.
void CUSBCL::TraceFailedTransfer(NTSTATUS status, const URB* urb) {
    if (!TraceEnabled()) return;
    if (!IsIsochronous(urb)) {
        const _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb->UrbBulkOrInterruptTransfer;
        BRK7_TRACE_ERROR(241, "transfer failed: 0x%08X, %s, pipe %p, flags 0x%X, %u bytes", ULONG(status),
                         UsbdStatusName(transfer.Hdr.Status), transfer.PipeHandle, transfer.TransferFlags,
                         transfer.TransferBufferLength);
        return;
    }
    const _URB_ISOCH_TRANSFER& transfer = urb->UrbIsochronousTransfer;
    BRK7_TRACE_ERROR(242,
                     "isochronous transfer failed: 0x%08X, %s, length %u, pipe %p, flags 0x%X, buffer %p, "
                     "MDL %p, %u bytes, start frame %u, %u packets, %u errors",
                     ULONG(status), UsbdStatusName(transfer.Hdr.Status), transfer.Hdr.Length,
                     transfer.PipeHandle, transfer.TransferFlags, transfer.TransferBuffer,
                     static_cast<void*>(transfer.TransferBufferMDL), transfer.TransferBufferLength,
                     transfer.StartFrame, transfer.NumberOfPackets, transfer.ErrorCount);
    for (ULONG k = 0; k < transfer.NumberOfPackets; ++k) {
        const USBD_ISO_PACKET_DESCRIPTOR& packet = transfer.IsoPacket[k];
        BRK7_TRACE_ERROR(243, "  packet %u: offset %u, length %u, %s", k, packet.Offset, packet.Length,
                         UsbdStatusName(packet.Status));
    }
    // A bad start frame is traced together with the bus's current frame, for comparison with
    // StartFrame.
    if (transfer.Hdr.Status == USBD_STATUS_BAD_START_FRAME && m_busInterface.QueryBusTime != nullptr) {
        ULONG currentFrame = 0;
        m_busInterface.QueryBusTime(m_busInterface.BusContext, &currentFrame);
        BRK7_TRACE_ERROR(244, "  current bus frame %u", currentFrame);
    }
}
