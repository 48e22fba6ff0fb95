/*
 * Keeps a stream's byte offset in its cyclic buffer under one spin lock. Init leaves the tracker
 * at 0 and paused. After Start, Advance moves the position modulo the buffer size and tells the
 * sink, lock held, of a wrap or a middle crossing.
 */
#include "wave/position_tracker.h"

WavePositionTracker::WavePositionTracker()
    : m_capture(FALSE),
      m_sink(nullptr),
      m_bufferSize(0),
      m_position(0),
      m_notifiedPosition(0),
      m_savedPosition(0),
      m_running(FALSE) {
    KeInitializeSpinLock(&m_lock);
}

void WavePositionTracker::Init(IPositionSink* sink, BOOLEAN capture, ULONG bufferSize) {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    m_sink = sink;
    m_capture = capture;
    m_bufferSize = bufferSize;
    KeReleaseSpinLock(&m_lock, irql);
    // Reset and Pause take the spin lock themselves, so they are called only after it is released,
    // since spin locks do not nest.
    Reset();
    Pause();
}

void WavePositionTracker::Reset() {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    m_position = 0;
    m_notifiedPosition = 0;
    m_savedPosition = 0;
    KeReleaseSpinLock(&m_lock, irql);
}

void WavePositionTracker::Start() {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    m_running = TRUE;
    KeReleaseSpinLock(&m_lock, irql);
}

void WavePositionTracker::Pause() {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    m_position = m_savedPosition;
    m_running = FALSE;
    KeReleaseSpinLock(&m_lock, irql);
}

void WavePositionTracker::Advance(ULONG bytes) {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    // The arithmetic is modulo the buffer size: a stream without a buffer does not move.
    if (m_running && m_bufferSize != 0) {
        const ULONG size = m_bufferSize;
        // Example: with size 1000, position 900 and 300 bytes, the result is 200. That is below
        // the previous position, so kEnd is reported. The 64-bit sum cannot wrap before the
        // modulo.
        m_position = ULONG((ULONGLONG(m_position) + bytes) % size);
        m_savedPosition = m_position;
        const ULONG previous = m_notifiedPosition % size;
        m_notifiedPosition = m_position % size;
        const ULONG middle = size / 2;
        ULONG kind = 0;
        if (m_notifiedPosition < previous) {
            kind = IPositionSink::kEnd;
        } else if (previous < middle && middle <= m_notifiedPosition) {
            kind = IPositionSink::kMiddle;
        }
        if (kind != 0 && m_sink != nullptr) m_sink->Notify(kind, m_position);
    }
    KeReleaseSpinLock(&m_lock, irql);
}

ULONG WavePositionTracker::GetPosition() {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    const ULONG position = m_running ? m_position : m_notifiedPosition;
    KeReleaseSpinLock(&m_lock, irql);
    return position;
}
