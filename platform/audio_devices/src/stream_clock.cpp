/*
 * Counts the frames a drifting sample clock has produced since a stream started, using exact
 * integer arithmetic. Start sets the base interval and the rate. Retune folds the frames counted
 * so far into a new base before it switches rate or drift. FramesAt therefore only ever adds
 * frames at the current settings onto that base. FramesPerInterval gives the same per-interval
 * rate as a rounded fixed-point value.
 */
#include "stream_clock.h"

namespace sim::audio {
namespace {

constexpr LONGLONG kPartsPerMillion = 1000000;

// Frames in `intervals` bus intervals, rounded down: 128-bit so that hours of 768 kHz with
// drift stay exact.
ULONGLONG FramesIn(ULONGLONG intervals, ULONG rate, LONG ppm, ULONG intervalsPerSecond) {
    // The nominal rate is scaled by (10^6 + ppm). For example, 48000 Hz at +100 ppm gives 48000 ×
    // 1000100.
    const unsigned __int128 scaledRate = (unsigned __int128)rate * ULONGLONG(kPartsPerMillion + ppm);
    // Dividing last means only one rounding down: 1000 intervals at 8000 intervals/s, 48000 Hz and
    // 0 ppm give 1000 × 48000 × 10^6 / (8000 × 10^6) = 6000.
    return ULONGLONG(intervals * scaledRate / ((unsigned __int128)intervalsPerSecond * kPartsPerMillion));
}

}  // namespace

void StreamClock::Start(ULONGLONG interval, ULONG rate, LONG ppm, ULONG intervalsPerSecond) {
    m_started = true;
    m_baseInterval = interval;
    m_baseFrames = 0;
    m_rate = rate;
    m_ppm = ppm;
    m_intervalsPerSecond = intervalsPerSecond;
}

void StreamClock::Retune(ULONGLONG interval, ULONG rate, LONG ppm) {
    // When rate and drift are unchanged the base stays put, so no extra rounding down from
    // FramesAt gets folded into it.
    if (rate == m_rate && ppm == m_ppm) return;
    // This must run before m_rate and m_ppm change, so the frames up to `interval` are counted at
    // the old settings.
    m_baseFrames = FramesAt(interval);
    m_baseInterval = interval;
    m_rate = rate;
    m_ppm = ppm;
}

ULONGLONG StreamClock::FramesAt(ULONGLONG interval) const {
    // Before Start, or for an interval at or before the base, the base count comes back unchanged.
    // The count therefore never goes backwards.
    if (!m_started || interval <= m_baseInterval) return m_baseFrames;
    return m_baseFrames + FramesIn(interval - m_baseInterval, m_rate, m_ppm, m_intervalsPerSecond);
}

ULONG FramesPerInterval(ULONG rate, LONG ppm, ULONG intervalsPerSecond, unsigned fractionBits) {
    const unsigned __int128 numerator =
        ((unsigned __int128)rate * ULONGLONG(kPartsPerMillion + ppm)) << fractionBits;
    const unsigned __int128 denominator = (unsigned __int128)intervalsPerSecond * kPartsPerMillion;
    // Adding half the denominator rounds to nearest. For example, 44100 Hz, 0 ppm, 1000
    // intervals/s and 16 bits give 44.1 × 65536 = 2890137.6, which becomes 2890138.
    return ULONG((numerator + denominator / 2) / denominator);
}

}  // namespace sim::audio
