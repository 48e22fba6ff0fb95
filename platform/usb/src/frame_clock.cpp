#include "frame_clock.h"

namespace sim::usb {

FrameClock::FrameClock(ULONG firstFrame, bool running)
    : m_baseMicroframe(ULONGLONG(firstFrame) * kMicroframesPerFrame),
      m_runningSince(Clock::now()),
      m_running(running) {}

ULONGLONG FrameClock::NowMicroframe() const {
    if (!m_running) return m_baseMicroframe;
    return m_baseMicroframe + ULONGLONG((Clock::now() - m_runningSince) / kMicroframe);
}

void FrameClock::Pause() {
    if (!m_running) return;
    m_baseMicroframe = NowMicroframe();
    m_running = false;
}

void FrameClock::Resume() {
    if (m_running) return;
    m_runningSince = Clock::now();
    m_running = true;
}

void FrameClock::Advance(ULONG frames) { m_baseMicroframe += ULONGLONG(frames) * kMicroframesPerFrame; }

std::chrono::nanoseconds FrameClock::UntilNextFrame() const {
    const auto elapsed = Clock::now() - m_runningSince;
    const auto intoFrame = elapsed % (kMicroframe * kMicroframesPerFrame);
    return kMicroframe * kMicroframesPerFrame - std::chrono::duration_cast<std::chrono::nanoseconds>(intoFrame);
}

}  // namespace sim::usb
