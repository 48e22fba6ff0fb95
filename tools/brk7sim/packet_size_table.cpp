/*
 * Builds a stream's packet-size table by driving the driver's own format selection the way the
 * streaming engine does. For each candidate rate, ReadPacketSizes asks GetMaximumFormat for the
 * PCM channels and container bits. It then selects that format for one millisecond through
 * SelectStreamingFormatAsEngine and reads the sizes the driver left in the stream's state. A
 * refusal becomes an entry that holds the status name and a reason from SelectionRefusal, which
 * adds the driver's traced error lines. The TraceCapture is shared across rates, so it is drained
 * before each rate.
 */
#include "packet_size_table.h"

#include "audio/rate_patterns.h"
#include "audio_model_reader.h"
#include "nt_status_names.h"

namespace brk7sim {
namespace {

// The table asks for the packet sizes of one millisecond, so the buffer is the endpoint's
// capacity per millisecond.
constexpr ULONG kOneMillisecond = 1;

}  // namespace

NTSTATUS SelectStreamingFormatAsEngine(CUSBAudioCL& audio, ULONG direction, USHORT formatTag, ULONG channels,
                                       ULONG bitsPerSample, ULONG rate, ULONG milliseconds, PULONG outChannels,
                                       PULONG outContainerBits, PULONG bufferBytes) {
    // The implicit-feedback variant returns three extra outputs: nominal bytes and the frames
    // below and above. The table reads its sizes from the stream instead, so these outputs are
    // dropped.
    if (audio.UsesImplicitFeedback()) {
        ULONG nominalBytes = 0;
        LONG framesBelow = 0;
        ULONG framesAbove = 0;
        return audio.SelectStreamingFormat(direction, formatTag, channels, bitsPerSample, rate, milliseconds,
                                           outChannels, outContainerBits, &nominalBytes, &framesBelow, &framesAbove,
                                           bufferBytes);
    }
    return audio.SelectStreamingFormat(direction, formatTag, channels, bitsPerSample, rate, milliseconds, outChannels,
                                       outContainerBits, bufferBytes);
}

std::string SelectionRefusal(const CUSBAudioCL& audio, ULONG direction, ULONG rate, NTSTATUS status,
                             const std::string& traced) {
    std::string reason;
    // NOT_SUPPORTED on playback without implicit feedback is blamed on the rate pattern table only
    // when FindRatePattern has no row for the rate. Any other NOT_SUPPORTED is blamed on the
    // alternate settings, and any other status is only named.
    if (status == STATUS_NOT_SUPPORTED && direction == kPlaybackDirection && !audio.UsesImplicitFeedback() &&
        FindRatePattern(rate) == nullptr) {
        reason = "playback with explicit or no feedback is sized by the driver's rate pattern table, which has no "
                 "row for " + std::to_string(rate) + " Hz";
    } else if (status == STATUS_NOT_SUPPORTED) {
        reason = "no alternate setting matches the format at " + std::to_string(rate) + " Hz";
    } else {
        reason = "the selection failed with " + NtStatusName(status);
    }
    // Nothing is appended when the driver traced no error lines during the selection.
    if (!traced.empty()) reason += " (driver: " + traced + ")";
    return reason;
}

std::vector<PacketSizeReport> ReadPacketSizes(CUSBAudioCL& audio, ULONG direction,
                                              const std::vector<ULONG>& clockRates, TraceCapture& trace) {
    std::vector<PacketSizeReport> sizes;
    const StreamingInterface* stream = audio.StreamFor(direction);
    // A device with no stream in this direction gets an empty table, and the reset to setting 0
    // below is not attempted.
    if (stream == nullptr) return sizes;
    for (const ULONG rate : CandidateRates(audio, *stream, clockRates)) {
        PacketSizeReport entry;
        entry.rate = rate;
        // Discards the error lines left by earlier calls, so whatever the selection below traces
        // belongs to this rate alone.
        trace.TakeErrorLines();
        ULONG channels = 0;
        ULONG containerBits = 0;
        NTSTATUS status = audio.GetMaximumFormat(direction, kFormatTagPcm, rate, &channels, &containerBits);
        // A failure here means no PCM alternate setting carries this rate, so the selection is not
        // tried and the size fields stay unset.
        if (!NT_SUCCESS(status)) {
            entry.result = NtStatusName(status);
            entry.reason = "no PCM alternate setting offers " + std::to_string(rate) + " Hz";
            sizes.push_back(entry);
            continue;
        }
        entry.channels = channels;
        entry.containerBits = containerBits;
        ULONG selectedChannels = 0;
        ULONG selectedBits = 0;
        ULONG bytesPerMs = 0;
        // With one millisecond as the duration, bytesPerMs becomes the endpoint's capacity for one
        // millisecond at this rate.
        status = SelectStreamingFormatAsEngine(audio, direction, kFormatTagPcm, channels, containerBits, rate,
                                               kOneMillisecond, &selectedChannels, &selectedBits, &bytesPerMs);
        if (!NT_SUCCESS(status)) {
            entry.result = NtStatusName(status);
            entry.reason = SelectionRefusal(audio, direction, rate, status, trace.TakeErrorLines());
            sizes.push_back(entry);
            continue;
        }
        // These values are read from the stream just after this selection set them. The next
        // rate's selection overwrites them, so they must be copied here.
        entry.alternateSetting = stream->currentAlternate;
        entry.nominalBytes = stream->nominalBytes;
        entry.minimumBytes = stream->minimumBytes;
        entry.maximumBytes = stream->maximumBytes;
        entry.maxBytesPerMs = bytesPerMs;
        sizes.push_back(entry);
    }
    // After the loop the direction may still hold the alternate setting of the last accepted rate.
    // The request with format, channels, bits and rate all 0 returns it to setting 0, as a stop
    // does. It is skipped when the direction is already at setting 0.
    if (audio.GetCurrentAlternate(direction) != 0) {
        ULONG channels = 0;
        ULONG containerBits = 0;
        ULONG bufferBytes = 0;
        // A device that refuses alternate setting 0 keeps streaming bandwidth; the rest of the
        // inspection reads descriptors and clocks only, so the report is unaffected.
        (void)SelectStreamingFormatAsEngine(audio, direction, 0, 0, 0, 0, 0, &channels, &containerBits,
                                            &bufferBytes);
    }
    return sizes;
}

}  // namespace brk7sim
