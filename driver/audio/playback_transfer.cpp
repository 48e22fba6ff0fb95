// Playback transfers: the packet layout by implicit feedback, explicit feedback or the rate
// pattern, the framed packet format of one device row, and the completion check of capture
// transfers. Everything here runs at <= DISPATCH_LEVEL and stays non-paged.
#include "usb_audio_client.h"

#include "audio/audio_device_rows.h"
#include "audio/rate_patterns.h"
#include "base/driver_globals.h"
#include "base/driver_trace.h"

namespace {

// Pool tag of the framed copy that SubmitFramedPlayback allocates, and frees when building the URB
// fails.
constexpr ULONG kFramedPlaybackTag = 0x544D5042;  // "BPMT"
constexpr ULONG kFramedHeaderBytes = 4;           // 32-bit little-endian payload length

// Rebuilds the layout sizes from the fields StoreSizes wrote at format selection.
PlaybackPacketSizes PacketSizesOf(const StreamingInterface& stream) {
    return {stream.frameBytes, stream.nominalBytes, stream.minimumBytes, stream.maximumBytes,
            stream.belowNominal != FALSE};
}

void PutLittleEndian32(PUCHAR destination, ULONG value) {
    destination[0] = UCHAR(value);
    destination[1] = UCHAR(value >> 8);
    destination[2] = UCHAR(value >> 16);
    destination[3] = UCHAR(value >> 24);
}

}  // namespace

// Callers must have a non-null m_patternRow. The cursor starts at the committed m_patternPosition
// and uses the table for the current bus speed.
PatternCursor CUSBAudioCL::PlaybackPattern() const {
    if (IsHighSpeed()) return {m_patternRow->highSpeedFrames, m_patternRow->highSpeedCount, m_patternPosition};
    return {m_patternRow->fullSpeedFrames, m_patternRow->fullSpeedCount, m_patternPosition};
}

NTSTATUS CUSBAudioCL::AllocatePlaybackUrb(ULONG packets, PVOID buffer, PMDL mdl, ULONG bytes, PURB* urb) {
    return BuildIsochUrb(m_playback->dataPipe, packets, kPlaybackTransferFlags, buffer, mdl, bytes, 0, urb);
}

// The new fraction or position is stored before submission and put back if submission fails, so a
// transfer that does not go out does not move the pacing.
NTSTATUS CUSBAudioCL::SubmitPlaybackUrb(PURB urb, PVOID extraBuffer, ULONG extraBufferBytes, ULONG* committed,
                                        ULONG next, UsbTransferCallback callback, PVOID context) {
    const ULONG previous = *committed;
    *committed = next;
    const NTSTATUS status = SubmitBuiltTransfer(m_playback->dataPipe, urb, UsbTransferRole::kData, extraBuffer,
                                                extraBufferBytes, callback, context);
    if (!NT_SUCCESS(status)) *committed = previous;
    return status;
}

// Framed playback needs the row flag and no feedback pipe on the playback stream.
bool CUSBAudioCL::IsFramedPlayback() const {
    return (m_rowFlags & kRowFramedPlayback) != 0 && m_playback != nullptr && m_playback->feedbackPipe == nullptr;
}

// Chooses the layout in order: implicit feedback first, then explicit feedback when a feedback
// pipe exists, then the rate pattern. Each path plans the packet count, allocates the URB for that
// count, writes the descriptors and submits.
NTSTATUS CUSBAudioCL::SubmitPlaybackTransfer(PVOID buffer, PMDL mdl, ULONG bytes, ULONG milliseconds,
                                             UsbTransferCallback callback, PVOID context) {
    StreamingInterface* stream = m_playback;
    if (stream == nullptr || stream->dataPipe == nullptr) return STATUS_NOT_SUPPORTED;
    // Without a selected format every packet size is 0 and no count of packets covers the data.
    if (stream->frameBytes == 0) return STATUS_INVALID_DEVICE_STATE;
    const bool framed = (m_rowFlags & kRowFramedPlayback) != 0;
    // The framed format is only built on the pattern path, so a framed row with a feedback pipe is
    // refused.
    if (framed && stream->feedbackPipe != nullptr) return STATUS_UNSUCCESSFUL;
    PURB urb;

    if (UsesImplicitFeedback()) {
        const PlaybackPacketSizes sizes = PacketSizesOf(*stream);
        if (sizes.nominalBytes == 0) return STATUS_INVALID_DEVICE_STATE;
        const ImplicitPacketPlan plan = PlanImplicitPackets(sizes, bytes, milliseconds, IsHighSpeed());
        const NTSTATUS status = AllocatePlaybackUrb(PacketCount(plan), buffer, mdl, bytes, &urb);
        if (!NT_SUCCESS(status)) return status;
        WriteImplicitPackets(plan, sizes, bytes, urb->UrbIsochronousTransfer.IsoPacket);
        // Implicit layouts carry no fraction or position between transfers, so nothing is
        // committed.
        return SubmitBuiltTransfer(stream->dataPipe, urb, UsbTransferRole::kData, nullptr, 0, callback, context);
    }

    if (stream->feedbackPipe != nullptr) {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&stream->feedback.lock, &lock);
        // activeValue is read under the feedback lock, which ClearFeedbackValues also holds while
        // zeroing it.
        const ULONG value = stream->feedback.activeValue;
        KeReleaseInStackQueuedSpinLock(&lock);
        // At 0 frames per interval no number of packets would ever cover the data.
        if (value == 0) return STATUS_INVALID_DEVICE_STATE;
        // On full speed, one step per packet matches a value in frames per millisecond. On high
        // speed, a packet spans the service interval's microframes.
        const ULONG steps = IsHighSpeed() ? m_playbackServiceInterval : 1;
        const FeedbackPacketPlan plan =
            PlanFeedbackPackets(stream->frameBytes, bytes, value, stream->feedback.fraction, steps, IsHighSpeed());
        const NTSTATUS status = AllocatePlaybackUrb(plan.packets, buffer, mdl, bytes, &urb);
        if (!NT_SUCCESS(status)) return status;
        const ULONG fraction = WriteFeedbackPackets(plan, stream->frameBytes, bytes, value, stream->feedback.fraction,
                                                    steps, urb->UrbIsochronousTransfer.IsoPacket);
        // The fraction the writer returns is committed only if submission succeeds.
        return SubmitPlaybackUrb(urb, nullptr, 0, &stream->feedback.fraction, fraction, callback, context);
    }

    if (m_patternRow == nullptr) return STATUS_INVALID_DEVICE_STATE;
    const PatternCursor cursor = PlaybackPattern();
    const PatternPacketPlan plan =
        PlanPatternPackets(cursor, stream->frameBytes, bytes, m_playbackServiceInterval, IsHighSpeed());
    // The framed path copies the data itself, so it takes only the planned packet count from the
    // plan.
    if (framed) return SubmitFramedPlayback(cursor, plan.packets, buffer, mdl, bytes, callback, context);
    const NTSTATUS status = AllocatePlaybackUrb(plan.packets, buffer, mdl, bytes, &urb);
    if (!NT_SUCCESS(status)) return status;
    const ULONG position = WritePatternPackets(plan, cursor, stream->frameBytes, bytes, m_playbackServiceInterval,
                                               urb->UrbIsochronousTransfer.IsoPacket);
    return SubmitPlaybackUrb(urb, nullptr, 0, &m_patternPosition, position, callback, context);
}

NTSTATUS CUSBAudioCL::SubmitFramedPlayback(const PatternCursor& cursor, ULONG packets, PVOID buffer, PMDL mdl,
                                           ULONG bytes, UsbTransferCallback callback, PVOID context) {
    // Each packet gets a 4-byte length header, so 3 packets carrying 576 bytes need 588 bytes.
    const ULONG framedBytes = bytes + kFramedHeaderBytes * packets;
    auto* framed = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_driver.poolType, framedBytes, kFramedPlaybackTag));
    if (framed == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PVOID mapped = buffer;
    // A virtual buffer is used as given. Otherwise the MDL is mapped into system space, and a
    // failed mapping ends with STATUS_INSUFFICIENT_RESOURCES.
    if (mapped == nullptr && mdl != nullptr) {
        mapped = MmGetSystemAddressForMdlSafe(mdl, MM_PAGE_PRIORITY(g_driver.mdlMappingPriority));
    }
    const auto* source = static_cast<const UCHAR*>(mapped);
    PURB urb;
    // The URB points at the framed copy, not at the caller's buffer or MDL.
    const NTSTATUS built = source != nullptr ? AllocatePlaybackUrb(packets, framed, nullptr, framedBytes, &urb)
                                             : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(built)) {
        ExFreePoolWithTag(framed, kFramedPlaybackTag);
        return built;
    }
    // Each packet: the payload length, then one pattern entry's frames of payload.
    USBD_ISO_PACKET_DESCRIPTOR* descriptors = urb->UrbIsochronousTransfer.IsoPacket;
    ULONG position = cursor.position;
    ULONG used = 0;
    ULONG left = bytes;
    ULONG k = 0;
    // Stops at the planned packet count, or when no more than a header's room is left.
    for (; k < packets && framedBytes - used > kFramedHeaderBytes; ++k) {
        const ULONG entryBytes = ULONG(cursor.frames[position]) * m_playback->frameBytes;
        // Each packet takes one pattern entry's frames, cut to the bytes left.
        const ULONG payload = entryBytes < left ? entryBytes : left;
        PutLittleEndian32(framed + used, payload);
        RtlCopyMemory(framed + used + kFramedHeaderBytes, source + (bytes - left), payload);
        descriptors[k].Offset = used;
        descriptors[k].Length = payload + kFramedHeaderBytes;
        used += payload + kFramedHeaderBytes;
        left -= payload;
        position = (position + 1) % cursor.length;
    }
    // Packets left over point at the end of the written data.
    for (; k < packets; ++k) descriptors[k].Offset = used;
    // The framed copy travels with the URB as its extra buffer, and the pattern position after the
    // written entries is committed on success.
    return SubmitPlaybackUrb(urb, framed, framedBytes, &m_patternPosition, position, callback, context);
}

// Sizes the next transfer from the committed cursor without moving it.
ULONG CUSBAudioCL::PlaybackBytes(ULONG milliseconds, ULONG feedbackValue) const {
    return PlaybackBytesFrom(milliseconds, feedbackValue, PlaybackBuildPosition(), nullptr);
}

PlaybackBuildCursor CUSBAudioCL::PlaybackBuildPosition() const {
    return {m_playback != nullptr ? m_playback->feedback.fraction : 0, m_patternPosition};
}

// Advances the caller's cursor, so several transfers ahead can be sized in sequence before any is
// submitted.
ULONG CUSBAudioCL::PlaybackBytesAhead(ULONG milliseconds, ULONG feedbackValue, PlaybackBuildCursor* cursor) const {
    return PlaybackBytesFrom(milliseconds, feedbackValue, *cursor, cursor);
}

ULONG CUSBAudioCL::PlaybackBytesFrom(ULONG milliseconds, ULONG feedbackValue, PlaybackBuildCursor from,
                                     PlaybackBuildCursor* after) const {
    const StreamingInterface* stream = m_playback;
    if (stream == nullptr) return 0;
    // Steps counted: microframes per frame times milliseconds on high speed, and the service
    // interval times milliseconds on full speed.
    const ULONG intervals = IsHighSpeed() ? kMicroframesPerFrame * milliseconds : m_playbackServiceInterval * milliseconds;
    ULONGLONG frames;
    if (stream->feedbackPipe != nullptr) {
        // Every step adds the value and carries the low 16 bits: n steps carry the low 16 bits
        // of the whole sum on.
        const ULONGLONG sum = ULONGLONG(from.fraction) + ULONGLONG(intervals) * feedbackValue;
        frames = sum >> 16;
        if (after != nullptr) after->fraction = ULONG(sum & 0xFFFF);
    } else if (m_patternRow != nullptr) {
        PatternCursor pattern = PlaybackPattern();
        pattern.position = from.patternPosition;
        frames = PatternFrames(pattern, intervals);
        if (after != nullptr) {
            // The position afterwards is found by walking packets of service-interval entries over
            // those bytes, as WritePatternPackets would.
            after->patternPosition =
                PatternPositionAfter(pattern, stream->frameBytes, ULONG(frames * stream->frameBytes), m_playbackServiceInterval);
        }
    } else {
        return 0;  // no playback format selected
    }
    return ULONG(frames * stream->frameBytes);
}

// Non-isochronous URBs pass through and feedback reads go to DecodeFeedbackRead. Framed OUT
// transfers report payload bytes without headers, and successful IN transfers are checked against
// the capture stream's minimum and maximum packet sizes.
NTSTATUS CUSBAudioCL::ValidateTransfer(NTSTATUS status, PURB urb, PVOID context, UsbTransferRole role,
                                       PULONG bytes) {
    if (urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER) return status;
    if (role == UsbTransferRole::kFeedbackRead) {
        DecodeFeedbackRead(status, urb, context);
        return status;
    }
    const _URB_ISOCH_TRANSFER& transfer = urb->UrbIsochronousTransfer;
    const bool out = (transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) == 0;
    if (NT_SUCCESS(status) && out && IsFramedPlayback()) {
        // The caller handed over the payload; each packet's length header is ours.
        ULONG payload = 0;
        // Packets 196 and 4 bytes long report 192 payload bytes; a packet no longer than a header
        // adds nothing.
        for (ULONG k = 0; k < transfer.NumberOfPackets; ++k) {
            const ULONG length = transfer.IsoPacket[k].Length;
            if (length >= kFramedHeaderBytes) payload += length - kFramedHeaderBytes;
        }
        *bytes = payload;
    }
    // Only successful IN transfers with a capture stream go on to the size check.
    if (!NT_SUCCESS(status) || (transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) == 0 || m_capture == nullptr) {
        return status;
    }
    // A capture packet outside the format's sizes means the device and the driver disagree
    // on the format or the rate; every such packet is traced.
    NTSTATUS result = status;
    for (ULONG k = 0; k < transfer.NumberOfPackets; ++k) {
        // A failed packet (late, or lost on the bus) brought no data to disagree about; the
        // compaction has already left it out.
        if (USBD_ERROR(transfer.IsoPacket[k].Status)) continue;
        const ULONG length = transfer.IsoPacket[k].Length;
        // Both bounds are inclusive, so at 48000 Hz stereo 16-bit, packets of 188 to 196 bytes
        // pass.
        if (length >= m_capture->minimumBytes && length <= m_capture->maximumBytes) continue;
        BRK7_TRACE_ERROR(370, "capture packet %u of %u bytes, expected %u to %u", k, length, m_capture->minimumBytes,
                         m_capture->maximumBytes);
        // The status becomes an error, but the loop goes on so that every bad packet is traced.
        result = STATUS_UNEXPECTED_IO_ERROR;
    }
    return result;
}
