/*
 * Moves audio from a PlaybackSource into playback packets through a staging buffer, converting
 * each chunk from the source format to the device format. An unpaced client fills each packet
 * whole, at submission or when it is refilled. A capture-driven client fills ahead as capture
 * transfers arrive. It mixes the frames at byte offset m_queued across the packets in its
 * in-flight list, and m_queued shrinks by each packet's length as the packet retires. Every field
 * sits under m_lock, because the fills and retirements run from completion paths. Start must
 * succeed before any fill has an effect, and Stop undoes it.
 */
#include "engine/playback_client.h"

#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"
#include "base/spin_lock_guard.h"

namespace {

constexpr ULONG kStagingTag = 0x41425355;  // "USBA"

}  // namespace

void PlaybackClient::Initialize(PlaybackClientKind kind) {
    m_kind = kind;
    KeInitializeSpinLock(&m_lock);
    InitializeListHead(&m_inFlight);
    m_source = nullptr;
    m_setup = {};
    m_active = m_captureDriven = m_accounting = m_firstFillDone = 0;
    m_startStamp = 0;
    m_queued = 0;
    m_staging = nullptr;
    m_stagingFrames = m_sourceBytesPerFrame = 0;
    m_converter.Reset();
}

void PlaybackClient::Cleanup() { Stop(); }

PacketDescriptor* PlaybackClient::PacketOf(PLIST_ENTRY link) const {
    // CONTAINING_RECORD cannot take a runtime array index, so this subtracts the offset of
    // clientLinks plus m_kind entries to find the descriptor from this client's own link.
    return reinterpret_cast<PacketDescriptor*>(reinterpret_cast<PUCHAR>(link) -
                                               FIELD_OFFSET(PacketDescriptor, clientLinks) -
                                               m_kind * sizeof(LIST_ENTRY));
}

NTSTATUS PlaybackClient::Start(PlaybackSource* source, const PlaybackClientSetup& setup) {
    PAGED_CODE();
    if (source == nullptr) return STATUS_UNSUCCESSFUL;
    // Stopping first frees any earlier staging buffer and stops the earlier source, so a second
    // Start does not leak them.
    Stop();
    const ActiveFormat sourceFormat = source->Format();
    SampleConverter converter;
    NTSTATUS status = converter.Select(setup.device.formatTag, sourceFormat.Description(), setup.device.Description());
    if (!NT_SUCCESS(status)) return status;
    const bool paced = source->IsCaptureDriven() && setup.captureBytesPerFrame != 0;
    const ULONG deviceBytesPerFrame = setup.device.BytesPerFrame();
    if (deviceBytesPerFrame == 0 || sourceFormat.BytesPerFrame() == 0) return STATUS_INVALID_DEVICE_STATE;
    // Refilled ahead, a whole playback packet is filled at once, paced or not.
    const ULONG chunkFrames = paced && !setup.refillAhead ? setup.maxCaptureTransferBytes / setup.captureBytesPerFrame
                                                          : setup.maxTransferBytes / deviceBytesPerFrame;
    // The staging buffer holds one chunk in the source format; the converter mixes from it into
    // packet buffers in the device format.
    auto* staging = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(g_driver.poolType, SIZE_T(chunkFrames) * sourceFormat.BytesPerFrame() + 1, kStagingTag));
    if (staging == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The source starts before anything is published. On failure only the staging buffer needs
    // freeing, and the client stays inactive because Stop already ran.
    status = source->Start(chunkFrames);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(staging, kStagingTag);
        return status;
    }
    SpinLockGuard lock(&m_lock);
    m_source = source;
    m_setup = setup;
    m_converter = converter;
    m_staging = staging;
    m_stagingFrames = chunkFrames;
    m_sourceBytesPerFrame = sourceFormat.BytesPerFrame();
    ResetLatencyLocked();
    m_captureDriven = paced ? 1 : 0;
    m_active = 1;
    return STATUS_SUCCESS;
}

void PlaybackClient::Stop() {
    PAGED_CODE();
    PlaybackSource* source;
    PUCHAR staging;
    {
        SpinLockGuard lock(&m_lock);
        // Only an active client's source is stopped. The buffer is freed and the source stopped
        // after the lock is dropped, back at the caller's PASSIVE_LEVEL.
        source = m_active != 0 ? m_source : nullptr;
        staging = m_staging;
        m_active = m_captureDriven = m_accounting = m_firstFillDone = 0;
        m_startStamp = 0;
        m_converter.Reset();
        m_staging = nullptr;
        m_stagingFrames = 0;
        m_source = nullptr;
    }
    if (staging != nullptr) ExFreePoolWithTag(staging, kStagingTag);
    if (source != nullptr) source->Stop();
}

void PlaybackClient::ResetLatencyLocked() {
    m_accounting = 0;
    m_startStamp = 0;
    m_firstFillDone = 0;
    // The queue starts at the latency target, so the first paced frames land that many bytes past
    // the start of the in-flight packets.
    m_queued = LONG(m_setup.latencyTargetBytes);
}

void PlaybackClient::ResetLatency() {
    SpinLockGuard lock(&m_lock);
    ResetLatencyLocked();
}

void PlaybackClient::ResetInFlight() {
    SpinLockGuard lock(&m_lock);
    InitializeListHead(&m_inFlight);
}

bool PlaybackClient::IsActive() {
    SpinLockGuard lock(&m_lock);
    return m_active != 0;
}

bool PlaybackClient::IsCaptureDriven() {
    SpinLockGuard lock(&m_lock);
    return m_active != 0 && m_captureDriven != 0;
}

void PlaybackClient::Link(PacketDescriptor* packet) {
    SpinLockGuard lock(&m_lock);
    InsertTailList(&m_inFlight, &packet->clientLinks[m_kind]);
}

void PlaybackClient::FillAtSubmit(PacketDescriptor* packet) {
    SpinLockGuard lock(&m_lock);
    // Capture-driven clients fill from the capture path instead, so submission leaves their
    // packets alone.
    if (m_active == 0 || m_captureDriven != 0 || m_staging == nullptr) return;
    FillPacketLocked(packet);
}

void PlaybackClient::FillCompleted(PacketDescriptor* packet, ULONG stamp) {
    SpinLockGuard lock(&m_lock);
    if (m_active == 0 || m_staging == nullptr) return;
    if (m_captureDriven != 0) {
        FillAheadLocked(packet->length / m_setup.device.BytesPerFrame(), stamp);
    } else {
        FillPacketLocked(packet);
    }
}

void PlaybackClient::FillPacketLocked(PacketDescriptor* packet) {
    const ULONG bytesPerFrame = m_setup.device.BytesPerFrame();
    // Clamped to the staging capacity. On a short read only the frames read are mixed, and the
    // rest of the packet keeps its fill bytes.
    ULONG frames = packet->length / bytesPerFrame;
    if (frames > m_stagingFrames) frames = m_stagingFrames;
    const ULONG read = m_source->Read(m_staging, frames);
    if (read != 0) m_converter.Mix(packet->buffer, m_staging, read < frames ? read : frames);
    m_source->Notify();
}

void PlaybackClient::Retire(PacketDescriptor* packet, ULONG stamp) {
    SpinLockGuard lock(&m_lock);
    // Normally the packet is the oldest; one that is not in the list retires the oldest.
    PLIST_ENTRY link = nullptr;
    for (PLIST_ENTRY entry = m_inFlight.Flink; entry != &m_inFlight; entry = entry->Flink) {
        if (entry == &packet->clientLinks[m_kind]) {
            link = entry;
            break;
        }
    }
    if (link == nullptr && !IsListEmpty(&m_inFlight)) link = m_inFlight.Flink;
    if (link != nullptr) {
        const ULONG length = PacketOf(link)->length;
        RemoveEntryList(link);
        // The removed entry is left pointing to itself rather than into the list.
        InitializeListHead(link);
        // The queue shrinks by a packet only after accounting has begun; packets retired before
        // then were never counted.
        if (m_accounting != 0) {
            m_queued -= LONG(length);
            if (m_queued < 0) BRK7_TRACE_INFO(620, "playback client %u: queued %d bytes", ULONG(m_kind), m_queued);
        }
    }
    // Accounting begins at the first retirement after the source has started, and that
    // retirement's stamp is kept for the first fill.
    if (m_active != 0 && m_captureDriven != 0 && m_accounting == 0 && m_source->IsStarted()) {
        m_accounting = 1;
        m_startStamp = stamp;
    }
}

void PlaybackClient::FillAhead(ULONG capturedBytes, ULONG stamp) {
    SpinLockGuard lock(&m_lock);
    if (m_active == 0 || m_captureDriven == 0 || m_setup.captureBytesPerFrame == 0) return;
    // Captured bytes become frames. For example, 288 bytes at 6 bytes per frame give 48 frames.
    FillAheadLocked(capturedBytes / m_setup.captureBytesPerFrame, stamp);
}

void PlaybackClient::FillAheadLocked(ULONG frames, ULONG stamp) {
    if (frames > m_stagingFrames) frames = m_stagingFrames;
    const ULONG read = m_source->Read(m_staging, frames);
    if (m_accounting != 0) {
        const ULONG bytesPerFrame = m_setup.device.BytesPerFrame();
        if (m_firstFillDone == 0) {
            // The transfer in the device's hands when accounting began is not in the list
            // (refilled ahead, the list holds only packets not yet sent).
            if (stamp != m_startStamp && !m_setup.refillAhead) {
                // Adds one capture transfer's worth of device bytes. At 48000 Hz with 1 frame per
                // transfer, (48500 * 1 / 1000) = 48 frames, times bytesPerFrame.
                m_queued += LONG(bytesPerFrame * ((m_setup.device.sampleRate + 500) * m_setup.captureFramesPerTransfer / 1000));
            }
            m_firstFillDone = 1;
        }
        // The frames are placed at the current queue offset before the queue advances past them.
        PlaceAhead(read);
        m_queued += LONG(bytesPerFrame * read);
    }
    m_source->Notify();
}

// Mixes `frames` staged frames into the in-flight packets from byte offset m_queued on; what
// lies beyond the last in-flight packet is dropped.
void PlaybackClient::PlaceAhead(ULONG frames) {
    // While the queue is below zero, staged frames are read but not placed.
    if (m_queued < 0 || frames == 0) return;
    const ULONG bytesPerFrame = m_setup.device.BytesPerFrame();
    ULONG offset = ULONG(m_queued);
    PLIST_ENTRY entry = m_inFlight.Flink;
    for (; entry != &m_inFlight; entry = entry->Flink) {
        const PacketDescriptor* packet = PacketOf(entry);
        // The offset skips whole packets. For example, with packets of 384 and 384 bytes, an
        // offset of 500 lands 116 bytes into the second packet.
        if (offset < packet->length) break;
        offset -= packet->length;
    }
    const PUCHAR staging = m_staging;
    ULONG placed = 0;
    for (; entry != &m_inFlight && placed < frames; entry = entry->Flink, offset = 0) {
        PacketDescriptor* packet = PacketOf(entry);
        // Room is counted in whole device frames and never exceeds the frames still to place.
        ULONG room = (packet->length - offset) / bytesPerFrame;
        if (room > frames - placed) room = frames - placed;
        m_converter.Mix(packet->buffer + offset, staging + SIZE_T(placed) * m_sourceBytesPerFrame, room);
        placed += room;
    }
}
