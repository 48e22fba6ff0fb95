/*
 * Looks entities up by id, follows a terminal to its clock, and derives the data endpoint's
 * wMaxPacketSize from the fastest reachable rate. Release 2.0 takes that rate by walking clock
 * entities recursively, release 1.0 from the alternate's own list or range.
 */
#include "profile_queries.h"

#include <algorithm>

namespace sim::audio {
namespace {

constexpr ULONG kMaxTransactionBytes = 1024;  // high-speed isochronous, per transaction
constexpr ULONG kMaxTransactions = 3;
constexpr ULONG kMaxFullSpeedBytes = 1023;
constexpr ULONG kFramedHeaderBytes = 4;

UCHAR EntityId(const Entity& entity) {
    return std::visit([](const auto& e) { return e.id; }, entity);
}

// Walks selectors and multipliers down to the sources; `depth` stops a loop in a bad profile.
ULONG FastestClockRate(const AudioProfile& profile, UCHAR clockId, int depth) {
    const Entity* entity = FindEntity(profile, clockId);
    // An unknown id or a depth above 8 yields 0. A selector reports the fastest of its inputs, a
    // multiplier its source's fastest rate as is.
    if (entity == nullptr || depth > 8) return 0;
    if (const auto* source = std::get_if<ClockSource>(entity)) {
        ULONG fastest = 0;
        for (const RateRange& range : source->rates) fastest = std::max(fastest, range.max);
        return fastest;
    }
    if (const auto* selector = std::get_if<ClockSelector>(entity)) {
        ULONG fastest = 0;
        for (UCHAR input : selector->sources) {
            fastest = std::max(fastest, FastestClockRate(profile, input, depth + 1));
        }
        return fastest;
    }
    if (const auto* multiplier = std::get_if<ClockMultiplier>(entity)) {
        return FastestClockRate(profile, multiplier->source, depth + 1);
    }
    return 0;
}

}  // namespace

const Entity* FindEntity(const AudioProfile& profile, UCHAR id) {
    for (const Entity& entity : profile.entities) {
        if (EntityId(entity) == id) return &entity;
    }
    return nullptr;
}

UCHAR TerminalClock(const AudioProfile& profile, UCHAR terminalId) {
    const Entity* entity = FindEntity(profile, terminalId);
    if (entity == nullptr) return 0;
    if (const auto* input = std::get_if<InputTerminal>(entity)) return input->clock;
    if (const auto* output = std::get_if<OutputTerminal>(entity)) return output->clock;
    return 0;
}

ULONG FastestRate(const AudioProfile& profile, const StreamingInterface& stream,
                  const StreamAlternate& alternate) {
    if (profile.release == ClassRelease::V2) {
        return FastestClockRate(profile, TerminalClock(profile, stream.terminalLink), 0);
    }
    ULONG fastest = alternate.continuousRates ? alternate.continuousRates->max : 0;
    for (ULONG rate : alternate.rates) fastest = std::max(fastest, rate);
    return fastest;
}

USHORT DataMaxPacketSize(const AudioProfile& profile, const StreamingInterface& stream,
                         const StreamAlternate& alternate) {
    if (alternate.maxPacketSize != 0) return alternate.maxPacketSize;
    // At high speed with bInterval 1 and 48000 Hz, 48000 / 8000 rounds up to 6 frames, plus 1
    // gives 7, and two channels of 3-byte subslots give 42 bytes; capture adds the profile's
    // jitter frames, length-prefixed playback its 4-byte header.
    const ULONGLONG rateTimesIntervals =
        ULONGLONG(FastestRate(profile, stream, alternate)) * ServiceIntervals(profile.speed, alternate.interval);
    const ULONG perSecond = IntervalsPerSecond(profile.speed);
    // The largest packet at the nominal rate, one frame for a clock running fast, and the
    // device's own burstiness.
    const ULONG frames = ULONG((rateTimesIntervals + perSecond - 1) / perSecond) + 1 +
                         (IsCapture(alternate) ? profile.captureJitterFrames : 0);
    ULONG bytes = frames * alternate.channels * alternate.subslotBytes;
    if (!IsCapture(alternate) && profile.framing == PlaybackFraming::LengthPrefixed) {
        bytes += kFramedHeaderBytes;
    }
    // Full speed allows a single transaction of at most 1023 bytes.
    if (profile.speed == usb::Speed::Full) return USHORT(std::min(bytes, kMaxFullSpeedBytes));
    // High speed spreads the bytes evenly over up to three transactions of at most 1024: 2500
    // bytes need 3 of 834 each, sent as 834 | 2 << 11 = 4930.
    const ULONG transactions =
        std::min(kMaxTransactions, (bytes + kMaxTransactionBytes - 1) / kMaxTransactionBytes);
    const ULONG perTransaction = std::min(kMaxTransactionBytes, (bytes + transactions - 1) / transactions);
    return USHORT(perTransaction | (transactions - 1) << 11);
}

}  // namespace sim::audio
