#include "rate_patterns.h"

namespace {

constexpr ULONGLONG Gcd(ULONGLONG a, ULONGLONG b) { return b == 0 ? a : Gcd(b, a % b); }

// Packets per cycle: the denominator of rate / packetsPerSecond in lowest terms.
constexpr ULONG CycleLength(ULONG rate, ULONG packetsPerSecond) {
    return ULONG(packetsPerSecond / Gcd(rate, packetsPerSecond));
}

constexpr ULONGLONG CeilDiv(ULONGLONG a, ULONGLONG b) { return (a + b - 1) / b; }

template <ULONG Length>
struct Frames {
    USHORT values[Length];
};

// Element k is ceil((k + 1) r) - ceil(k r) for r = rate / packetsPerSecond: the packets spread
// the fraction as evenly as whole frames allow, the larger packets first.
template <ULONG Rate, ULONG PacketsPerSecond>
constexpr Frames<CycleLength(Rate, PacketsPerSecond)> MakeFrames() {
    Frames<CycleLength(Rate, PacketsPerSecond)> frames{};
    for (ULONG k = 0; k < CycleLength(Rate, PacketsPerSecond); ++k) {
        frames.values[k] = USHORT(CeilDiv(ULONGLONG(k + 1) * Rate, PacketsPerSecond) -
                                  CeilDiv(ULONGLONG(k) * Rate, PacketsPerSecond));
    }
    return frames;
}

template <ULONG Rate>
struct PatternPair {
    static constexpr auto kFullSpeed = MakeFrames<Rate, 1000>();
    static constexpr auto kHighSpeed = MakeFrames<Rate, 8000>();
};

template <ULONG Rate>
constexpr RatePattern Row() {
    return {Rate, ARRAYSIZE(PatternPair<Rate>::kFullSpeed.values), PatternPair<Rate>::kFullSpeed.values,
            ARRAYSIZE(PatternPair<Rate>::kHighSpeed.values), PatternPair<Rate>::kHighSpeed.values};
}

// 705.6 frames per millisecond at full speed go out as 706, 705, 706, 705, 706 rather than the
// evenly spread 706, 706, 705, 706, 705.
constexpr USHORT k705600FullSpeed[] = {706, 705, 706, 705, 706};

constexpr RatePattern kRows[] = {
    Row<768000>(),
    {705600, ARRAYSIZE(k705600FullSpeed), k705600FullSpeed, Row<705600>().highSpeedCount,
     Row<705600>().highSpeedFrames},
    Row<384000>(), Row<352800>(), Row<192000>(), Row<176400>(), Row<96000>(), Row<88200>(),
    Row<48000>(),  Row<44100>(),  Row<32000>(),  Row<22050>(),  Row<16000>(), Row<11025>(),
    Row<8000>(),
};

}  // namespace

const RatePattern* FindRatePattern(ULONG rate) {
    for (const RatePattern& row : kRows) {
        if (row.rate == rate) return &row;
    }
    return nullptr;
}

const RatePattern* RatePatternRows(ULONG* count) {
    *count = ARRAYSIZE(kRows);
    return kRows;
}
