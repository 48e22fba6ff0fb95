#include "position_watch.h"

namespace sim::audio {
namespace {

constexpr LONGLONG kUnitsPerSecond = 10'000'000;

// a / b rounded to the nearest whole number, for any signs with b > 0.
LONGLONG RoundedDivide(LONGLONG a, LONGLONG b) { return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b); }

}  // namespace

PositionWatch::PositionWatch(ULONG bufferFrames, ULONG sampleRate, ULONG toleranceFrames)
    : m_bufferFrames(bufferFrames), m_sampleRate(sampleRate), m_toleranceFrames(toleranceFrames) {}

void PositionWatch::Start(LONGLONG now, ULONG frameOffset) {
    m_position = 0;
    m_lastOffset = frameOffset;
    m_lastTime = m_lastMove = now;
    m_stalled = false;
}

PositionWatch::Reading PositionWatch::Observe(LONGLONG now, ULONG frameOffset) {
    const LONGLONG expected = (now - m_lastTime) * m_sampleRate / kUnitsPerSecond;
    const LONGLONG wrapped = (LONGLONG(frameOffset) - m_lastOffset + m_bufferFrames) % m_bufferFrames;
    // Of the advances the offset allows (whole buffers apart), the one closest to the time. An
    // offset that has not changed is a device that stood still: exactly whole buffers is the
    // one advance this cannot tell from it.
    const LONGLONG advance =
        wrapped == 0 ? 0 : wrapped + RoundedDivide(expected - wrapped, m_bufferFrames) * m_bufferFrames;
    Reading reading{advance, advance > expected + m_toleranceFrames, advance < 0, false};
    if (advance != 0) {
        m_lastMove = now;
        m_stalled = false;
    } else if (!m_stalled && (now - m_lastMove) * m_sampleRate > m_bufferFrames * kUnitsPerSecond) {
        m_stalled = reading.stall = true;
    }
    m_position += advance;
    m_lastOffset = frameOffset;
    m_lastTime = now;
    return reading;
}

}  // namespace sim::audio
