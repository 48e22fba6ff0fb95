/*
 * Converts simulation clock time to microframes and back with 128-bit arithmetic, folding the ppm
 * offset into one scaled constant. Pause freezes the count at its current value; Advance then adds
 * whole frames, and Resume counts onward from that value.
 */
#include "frame_clock.h"

#include "sim/clock.h"

namespace sim::usb {
namespace {

constexpr ULONGLONG kMicroframe100ns = 1250;
constexpr ULONGLONG kPpmScale = 1000000;

}  // namespace

FrameClock::FrameClock(ULONG firstFrame, bool running, LONG offsetPpm)
    : m_baseMicroframe(ULONGLONG(firstFrame) * kMicroframesPerFrame),
      m_runningSince(sim::clock::Now()),
      m_running(running),
      m_scaledMicroframe(kMicroframe100ns * ULONGLONG(LONGLONG(kPpmScale) + offsetPpm)) {}

// Exact in 128 bits: no drift of its own however long the clock runs.
ULONGLONG FrameClock::NowMicroframe() const {
    if (!m_running) return m_baseMicroframe;
    const LONGLONG elapsed = sim::clock::Now() - m_runningSince;
    if (elapsed <= 0) return m_baseMicroframe;
    // Microframes = elapsed x 10^6 / scaled, rounded down. At 0 ppm, 2500 units of 100 ns since
    // m_runningSince give 2500 x 10^6 / (1250 x 10^6) = 2.
    return m_baseMicroframe + ULONGLONG((unsigned __int128)elapsed * kPpmScale / m_scaledMicroframe);
}

// The first interrupt time at which NowMicroframe() reaches the microframe.
LONGLONG FrameClock::TimeOfMicroframe(ULONGLONG microframe) const {
    if (microframe <= m_baseMicroframe) return m_runningSince;
    const unsigned __int128 scaled = (unsigned __int128)(microframe - m_baseMicroframe) * m_scaledMicroframe;
    // Rounds up, so NowMicroframe() at the returned time is already at least `microframe` and
    // never one short.
    return m_runningSince + LONGLONG((scaled + kPpmScale - 1) / kPpmScale);
}

void FrameClock::Pause() {
    if (!m_running) return;
    // The elapsed running time is folded into the base before stopping, so the paused value equals
    // the value just before the pause.
    m_baseMicroframe = NowMicroframe();
    m_running = false;
}

void FrameClock::Resume() {
    if (m_running) return;
    // The base stays as it is; only the start time moves, so the time spent paused adds no
    // microframes.
    m_runningSince = sim::clock::Now();
    m_running = true;
}

void FrameClock::Advance(ULONG frames) { m_baseMicroframe += ULONGLONG(frames) * kMicroframesPerFrame; }

}  // namespace sim::usb
