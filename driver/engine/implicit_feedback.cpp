// Playback paced by the capture stream (implicit feedback): the device sends no feedback value,
// so the frames each capture transfer brings tell how many frames the next playback transfers
// carry. At start-up the first capture transfers size every idle packet; from then on playback
// sends the nominal size corrected by the surplus the capture stream has built up.
#include "engine/streaming_engine.h"

#include "base/driver_globals.h"
#include "engine/engine_checks.h"

namespace {

LONG Clamp(LONG value, LONG low, LONG high) { return value < low ? low : value > high ? high : value; }

}  // namespace

bool CStreamingEngine::ImplicitStartup() {
    KIRQL irql;
    KeAcquireSpinLock(&m_idleLock, &irql);
    for (PLIST_ENTRY link = m_idleList.Flink; link != &m_idleList; link = link->Flink) {
        CONTAINING_RECORD(link, PacketDescriptor, idleLink)->length = 0;
    }
    KeAcquireSpinLockAtDpcLevel(&m_implicitLock);
    m_collectionIndex = 0;
    m_collectionSubCount = 0;
    m_collecting = 1;
    KeClearEvent(&m_implicitReady);
    KeReleaseSpinLockFromDpcLevel(&m_implicitLock);
    KeReleaseSpinLock(&m_idleLock, irql);

    Direction& playback = m_directions[kPlaybackDirection];
    PVOID events[] = {&m_implicitReady, &m_directions[kCaptureDirection].stop, &playback.stop};
    const NTSTATUS wait = KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (wait == STATUS_WAIT_0) return true;
    // Without capture there is nothing to pace playback: it stops too.
    if (wait == STATUS_WAIT_1) KeSetEvent(&playback.stop, IO_NO_INCREMENT, FALSE);
    KeAcquireSpinLock(&m_implicitLock, &irql);
    m_collecting = 0;
    m_collectionIndex = 0;
    m_collectionSubCount = 0;
    KeClearEvent(&m_implicitReady);
    KeReleaseSpinLock(&m_implicitLock, irql);
    return false;
}

// Adds the captured frames to the idle packet being sized; param1 / param3 capture transfers
// make one playback packet. The last packet's deviation from the nominal starts the surplus.
void CStreamingEngine::ImplicitAccount(ULONG capturedBytes) {
    const ULONG captureFrameBytes = m_directions[kCaptureDirection].active.BytesPerFrame();
    const Direction& playback = m_directions[kPlaybackDirection];
    const ULONG playbackFrameBytes = playback.active.BytesPerFrame();
    if (captureFrameBytes == 0 || playbackFrameBytes == 0) return;
    const PerformanceValues& performance = g_driver.performance;
    // A capture transfer longer than a playback transfer still sizes a whole packet.
    ULONG transfersPerPacket = performance.param3 != 0 ? performance.param1 / performance.param3 : 1;
    if (transfersPerPacket == 0) transfersPerPacket = 1;

    KIRQL irql;
    KeAcquireSpinLock(&m_idleLock, &irql);
    KeAcquireSpinLockAtDpcLevel(&m_implicitLock);
    if (m_collecting != 0) {
        PLIST_ENTRY link = m_idleList.Flink;
        for (ULONG i = 0; i < m_collectionIndex && link != &m_idleList; ++i) link = link->Flink;
        bool done = link == &m_idleList;
        if (!done) {
            PacketDescriptor* packet = CONTAINING_RECORD(link, PacketDescriptor, idleLink);
            packet->length += capturedBytes / captureFrameBytes * playbackFrameBytes;
            if (++m_collectionSubCount >= transfersPerPacket) {
                ++m_collectionIndex;
                m_collectionSubCount = 0;
                if (link->Flink == &m_idleList) {
                    m_implicitSurplus =
                        (LONG(packet->length) - LONG(playback.limits.nominalBytes)) / LONG(playbackFrameBytes);
                    done = true;
                }
            }
        }
        if (done) {
            m_collecting = 0;
            KeSetEvent(&m_implicitReady, IO_NO_INCREMENT, FALSE);
        }
    }
    KeReleaseSpinLockFromDpcLevel(&m_implicitLock);
    KeReleaseSpinLock(&m_idleLock, irql);
}

// A capture transfer that brought more or fewer frames than its nominal, within what the
// device may deviate, moves the surplus by that much.
void CStreamingEngine::ImplicitCaptureCompleted(ULONG capturedBytes) {
    const Direction& capture = m_directions[kCaptureDirection];
    const ULONG frameBytes = capture.active.BytesPerFrame();
    if (frameBytes == 0) return;
    const LONG deviation = (LONG(capturedBytes) - LONG(capture.limits.nominalBytes)) / LONG(frameBytes);
    if (deviation < capture.limits.minDeviation || deviation > capture.limits.maxDeviation) return;
    KIRQL irql;
    KeAcquireSpinLock(&m_implicitLock, &irql);
    m_implicitSurplus += deviation;
    KeReleaseSpinLock(&m_implicitLock, irql);
}

// Until the first playback completion the packets keep the size the start-up gave them; then
// each transfer is the nominal plus as much of the surplus as one transfer may carry.
ULONG CStreamingEngine::ImplicitPacketLength(const PacketDescriptor* packet) {
    Direction& playback = m_directions[kPlaybackDirection];
    if (!IsEventSet(&playback.started)) return packet->length;
    const TransferLimits& limits = playback.limits;
    if (limits.nominalBytes == 0) return 0;
    KeAcquireSpinLockAtDpcLevel(&m_implicitLock);
    const LONG frames = Clamp(m_implicitSurplus, limits.minDeviation, limits.maxDeviation);
    m_implicitSurplus -= frames;
    KeReleaseSpinLockFromDpcLevel(&m_implicitLock);
    return ULONG(LONG(limits.nominalBytes) + frames * LONG(playback.active.BytesPerFrame()));
}

void CStreamingEngine::ClearImplicitSurplus() {
    KIRQL irql;
    KeAcquireSpinLock(&m_implicitLock, &irql);
    m_implicitSurplus = 0;
    KeReleaseSpinLock(&m_implicitLock, irql);
}
