/*
 * Implements CSharedFifo, a ring shared with a client process that never blocks either side, and
 * BalanceFifos, which nets the adjust counts of a capture ring against a playback ring. Allocate
 * builds the pool memory, its MDL and the user mapping, then ResetLocked writes the header from
 * the FIFO's own size, frame size and prefill; Free detaches under the lock and then undoes those
 * steps in reverse. Read serves the playback ring and Write, through Store, the capture ring: each
 * first passes over a pending skip, then does nothing until the gate is open, then settles the
 * header's adjust before copying through CopyOut or CopyIn. The header's fill and adjust are
 * shared with the client and change only by interlocked operations, while m_offset belongs to the
 * engine alone.
 */
#include "control/asio_fifo.h"

#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"
#include "base/spin_lock_guard.h"

namespace {

// The process gets the pages cached, with high priority, and without execute rights where the
// running Windows knows the flag.
ULONG UserMappingPriority() { return ULONG(HighPagePriority) | (g_driver.mdlMappingPriority & kMdlMappingNoExecute); }

// The largest positive LONG: AddAdjust clamps to it and to its negative, so the 32-bit value
// handed to the interlocked add keeps the sign it had; an adjust of 5,000,000,000 goes in as
// 0x7FFFFFFF.
constexpr LONGLONG kLargestAdjust = 0x7FFFFFFF;

ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }

}  // namespace

// Must come before any other member: ForgetRing leaves the FIFO without memory, so Exists stays
// false until Allocate succeeds.
void CSharedFifo::Initialize(AsioFifoDirection direction) {
    KeInitializeSpinLock(&m_lock);
    m_direction = direction;
    ForgetRing();
}

// No memory, and nothing of the ring's kept: sizes, offsets, prefill, fill byte, gate, skip.
void CSharedFifo::ForgetRing() {
    m_kernelAddress = nullptr;
    m_mdl = nullptr;
    m_userAddress = nullptr;
    m_header = nullptr;
    m_ring = nullptr;
    m_size = 0;
    m_bytesPerFrame = 0;
    m_offset = 0;
    m_prefillBytes = 0;
    // Back to PCM silence; Allocate sets the ring's real fill byte.
    m_fillByte = kPcmSilence;
    m_gate = 0;
    m_pendingSkip = 0;
}

NTSTATUS CSharedFifo::Allocate(ULONG frames, ULONG bytesPerFrame, UCHAR fillByte) {
    PAGED_CODE();
    // Multiplied in 64 bits so the size check sees the true product: 65536 frames of 4096 bytes
    // give 268435456, above kMaximumRingBytes, and not a wrapped 32-bit value.
    const ULONGLONG ringBytes = ULONGLONG(frames) * bytesPerFrame;
    // An empty ring is refused before anything else, even when the FIFO already has memory.
    if (ringBytes == 0) return STATUS_INVALID_PARAMETER;
    if (Exists()) return STATUS_UNSUCCESSFUL;
    if (ringBytes > kMaximumRingBytes) {
        BRK7_TRACE_ERROR(520, "a ring of %u frames of %u bytes refused", frames, bytesPerFrame);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Whole pages: the process sees them all, so they must hold nothing but the ring.
    const SIZE_T allocationBytes = (SIZE_T(ringBytes) + kHeaderBytes + PAGE_SIZE - 1) & ~SIZE_T(PAGE_SIZE - 1);
    // The rounded size covers the header and the ring together: with 4096-byte pages, a ring and
    // header of 5000 bytes take 8192.
    auto* memory = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_driver.poolType, allocationBytes, kDriverPoolTag));
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroed so the slack past the ring, which the mapping exposes to the process, holds no
    // leftover pool contents.
    RtlZeroMemory(memory, allocationBytes);
    // The ULONG cast keeps the whole size, since the ring is at most kMaximumRingBytes.
    PMDL mdl = IoAllocateMdl(memory, ULONG(allocationBytes), FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        ExFreePoolWithTag(memory, kDriverPoolTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Non-paged pool needs no probe and lock: this only fills in the MDL's page numbers so the
    // pages can be mapped.
    MmBuildMdlForNonPagedPool(mdl);
    // The mapping goes into the process current at this call, which is why Allocate must run in
    // the client's context.
    PVOID user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, MM_PAGE_PRIORITY(UserMappingPriority()));
    if (user == nullptr) {
        IoFreeMdl(mdl);
        ExFreePoolWithTag(memory, kDriverPoolTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Fields are published only after every step succeeded, so a failed Allocate leaves the FIFO
    // without memory and Free with nothing to undo.
    SpinLockGuard lock(&m_lock);
    m_kernelAddress = memory;
    m_mdl = mdl;
    m_userAddress = user;
    m_header = reinterpret_cast<SharedFifoHeader*>(memory);
    m_ring = memory + kHeaderBytes;
    m_size = ULONG(ringBytes);
    m_bytesPerFrame = bytesPerFrame;
    m_fillByte = fillByte;
    m_prefillBytes = 0;
    // With no prefill yet the header starts empty: fill 0, both offsets 0, the data all fill
    // bytes; Prime changes this later.
    ResetLocked();
    return STATUS_SUCCESS;
}

void CSharedFifo::Free() {
    PAGED_CODE();
    PUCHAR memory;
    PMDL mdl;
    PVOID user;
    {
        // Detached first: a reset flag raised by the engine's threads now finds no ring.
        SpinLockGuard lock(&m_lock);
        // A FIFO without memory returns here, so Free may be called more than once.
        if (!Exists()) return;
        memory = m_kernelAddress;
        mdl = m_mdl;
        user = m_userAddress;
        ForgetRing();
    }
    // Unmapping and freeing run after the lock is dropped because they need PASSIVE_LEVEL; the
    // mapping goes before the pool it points into.
    MmUnmapLockedPages(user, mdl);
    IoFreeMdl(mdl);
    ExFreePoolWithTag(memory, kDriverPoolTag);
}

void CSharedFifo::Prime(ULONG prefillBytes) {
    SpinLockGuard lock(&m_lock);
    if (!Exists()) return;
    ULONGLONG prefill = prefillBytes;
    const ULONG overrideFrames = g_driver.fifoPrefillOverride;
    // The driver-wide override counts frames: 256 frames of 8 bytes give 2048 bytes of prefill.
    if (overrideFrames != 0) prefill = ULONGLONG(overrideFrames) * m_bytesPerFrame;
    // Cut to the ring: 20000 bytes of prefill in a 16384-byte ring become 16384, and ResetLocked
    // then puts the playback write offset at 16384 % 16384 = 0.
    m_prefillBytes = prefill > m_size ? m_size : ULONG(prefill);
    ResetLocked();
}

void CSharedFifo::ResetToPrefill() {
    SpinLockGuard lock(&m_lock);
    if (Exists()) ResetLocked();
}

// The whole header is written anew from the FIFO's own values, whatever the client left in it.
void CSharedFifo::ResetLocked() {
    // For playback the prefill counts as stored data ahead of the client's writes: 2048 bytes of
    // prefill in a 16384-byte ring put both writeOffset and fill at 2048.
    const bool playback = m_direction == kAsioPlaybackFifo;
    m_offset = 0;
    WriteHeaderField(&m_header->size, m_size);
    WriteHeaderField(&m_header->bytesPerFrame, m_bytesPerFrame);
    InterlockedExchange(HeaderField(&m_header->fill), LONG(m_prefillBytes));
    WriteHeaderField(&m_header->writeOffset, playback ? m_prefillBytes % m_size : 0);
    WriteHeaderField(&m_header->readOffset, 0);
    InterlockedExchange(HeaderField(&m_header->adjust), 0);
    InterlockedExchange(HeaderField(&m_header->resetFlag), 0);
    // The gate closes again, so a reset ring is neither drained nor filled until OpenGate says the
    // pair is ready.
    InterlockedExchange(&m_gate, 0);
    InterlockedExchange(&m_pendingSkip, 0);
    RtlFillMemory(m_ring, m_size, m_fillByte);
}

void CSharedFifo::OpenGate() {
    SpinLockGuard lock(&m_lock);
    // Taken under the lock so that opening cannot interleave with a reset closing the gate.
    InterlockedExchange(&m_gate, 1);
}

bool CSharedFifo::IsGateOpen() const {
    // A compare-exchange of 1 with 1 changes nothing and serves as an interlocked read.
    return InterlockedCompareExchange(const_cast<LONG volatile*>(&m_gate), 1, 1) != 0;
}

void CSharedFifo::SetPendingSkip(ULONG frames) { InterlockedExchange(&m_pendingSkip, LONG(frames)); }

void CSharedFifo::MarkReset() {
    SpinLockGuard lock(&m_lock);
    // The lock and the Exists check keep the flag from being written after Free has detached the
    // header.
    if (Exists()) InterlockedExchange(HeaderField(&m_header->resetFlag), 1);
}

void CSharedFifo::ClearReset() {
    SpinLockGuard lock(&m_lock);
    if (Exists()) InterlockedExchange(HeaderField(&m_header->resetFlag), 0);
}

// Reads and zeroes the client's adjust in one step, so an amount the client adds at the same
// moment is either taken here or left for the next call, never overwritten.
LONG CSharedFifo::TakeAdjust() { return InterlockedExchange(HeaderField(&m_header->adjust), 0); }

// The client may have moved adjust meanwhile: the remainder is added, never stored over it, and
// saturates rather than wrapping into the other sign.
void CSharedFifo::AddAdjust(LONGLONG adjust) {
    if (adjust > kLargestAdjust) adjust = kLargestAdjust;
    if (adjust < -kLargestAdjust) adjust = -kLargestAdjust;
    if (adjust != 0) InterlockedExchangeAdd(HeaderField(&m_header->adjust), LONG(adjust));
}

// A pending skip in bytes, taken out; 0 when none is pending.
ULONG CSharedFifo::SkipBytes() {
    // Frames become bytes in 64 bits and saturate at the largest ULONG: 0x20000000 frames of 16
    // bytes would otherwise wrap to 0.
    const ULONG frames = ULONG(InterlockedExchange(&m_pendingSkip, 0));
    const ULONGLONG bytes = ULONGLONG(frames) * m_bytesPerFrame;
    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : ULONG(bytes);
}

ULONG CSharedFifo::ClientFill() {
    // Read once, so the range check and the value returned are the same number even if the client
    // changes fill in between.
    const ULONG fill = ULONG(InterlockedCompareExchange(HeaderField(&m_header->fill), 0, 0));
    if (fill <= m_size) return fill;
    // MarkReset takes m_lock, so ClientFill must not be reached with that lock held; ULONG(-1)
    // makes both callers see a ring with nothing stored and no room.
    MarkReset();
    return ULONG(-1);
}

ULONG CSharedFifo::StoredBytes() {
    const ULONG fill = ClientFill();
    return fill == ULONG(-1) ? 0 : fill;
}

ULONG CSharedFifo::FreeBytes() {
    const ULONG fill = ClientFill();
    return fill == ULONG(-1) ? 0 : m_size - fill;
}

void CSharedFifo::CopyOut(PUCHAR destination, ULONG bytes) {
    // Split at the ring's end: with m_size 1000, m_offset 900 and 300 bytes, 100 come from the end
    // and 200 from the start, and the offset becomes 200.
    const ULONG first = Smaller(bytes, m_size - m_offset);
    if (destination != nullptr) {
        RtlCopyMemory(destination, m_ring + m_offset, first);
        RtlCopyMemory(destination + first, m_ring, bytes - first);
    }
    // A null destination still moves the offset and the fill, so the bytes count as consumed.
    m_offset = (m_offset + bytes) % m_size;
    WriteHeaderField(&m_header->readOffset, m_offset);
    InterlockedExchangeAdd(HeaderField(&m_header->fill), -LONG(bytes));
}

void CSharedFifo::CopyIn(const UCHAR* source, ULONG bytes) {
    const ULONG first = Smaller(bytes, m_size - m_offset);
    if (source != nullptr) {
        RtlCopyMemory(m_ring + m_offset, source, first);
        RtlCopyMemory(m_ring, source + first, bytes - first);
    } else {
        // A null source stores fill bytes, which is how a pending skip is written into the capture
        // ring.
        RtlFillMemory(m_ring + m_offset, first, m_fillByte);
        RtlFillMemory(m_ring, bytes - first, m_fillByte);
    }
    m_offset = (m_offset + bytes) % m_size;
    WriteHeaderField(&m_header->writeOffset, m_offset);
    InterlockedExchangeAdd(HeaderField(&m_header->fill), LONG(bytes));
}

ULONG CSharedFifo::Read(PUCHAR destination, ULONG bytes, bool allowShort) {
    if (!Exists()) return 0;
    // The resynchronisation comes first and is not itself short: what the ring lacks of it the
    // client owes.
    const ULONG skip = SkipBytes();
    // The skip was taken out before this call, so the nested call starts with none pending unless
    // a new one was set meanwhile.
    if (skip != 0) Read(nullptr, skip, false);
    if (!IsGateOpen()) return 0;
    LONGLONG adjust = TakeAdjust();
    ULONG delivered = 0;
    if (adjust > 0) {
        // Silence for what the client could not write in time.
        delivered = adjust < LONGLONG(bytes) ? ULONG(adjust) : bytes;
        if (destination != nullptr) RtlFillMemory(destination, delivered, m_fillByte);
        adjust -= delivered;
    }
    // For example, with bytes 1000 and adjust 300: 300 fill bytes go first and adjust drops to 0;
    // if only 500 are stored and allowShort is off, 500 are copied, 200 more fill bytes follow,
    // adjust becomes -200, and 1000 is returned.
    const ULONG wanted = bytes - delivered;
    const ULONG taken = Smaller(wanted, StoredBytes());
    const ULONG shortfall = allowShort ? 0 : wanted - taken;
    adjust -= shortfall;
    AddAdjust(adjust);
    CopyOut(destination != nullptr ? destination + delivered : nullptr, taken);
    delivered += taken;
    if (shortfall != 0 && destination != nullptr) RtlFillMemory(destination + delivered, shortfall, m_fillByte);
    return delivered + shortfall;
}

ULONG CSharedFifo::Write(const UCHAR* source, ULONG bytes) {
    if (!Exists()) return 0;
    if (source == nullptr) {
        MarkReset();
        return 0;
    }
    return Store(source, bytes);
}

// `source` null stores fill bytes (a resynchronisation's silence).
ULONG CSharedFifo::Store(const UCHAR* source, ULONG bytes) {
    const ULONG skip = SkipBytes();
    // Skipped bytes go into the capture ring as fill bytes, moving the write offset and fill as a
    // real write would.
    if (skip != 0) Store(nullptr, skip);
    if (!IsGateOpen()) return 0;
    LONGLONG adjust = TakeAdjust();
    ULONG dropped = 0;
    if (adjust < 0) {
        // The client has already made up for these bytes.
        dropped = -adjust < LONGLONG(bytes) ? ULONG(-adjust) : bytes;
        adjust += dropped;
    }
    // For example, with bytes 1000 and adjust -300: the first 300 source bytes are dropped and 700
    // are offered; with 500 free, 500 are stored, 200 overflow, adjust ends at +200, and all 1000
    // count as consumed.
    const ULONG offered = bytes - dropped;
    const ULONG stored = Smaller(offered, FreeBytes());
    const ULONG overflow = offered - stored;
    adjust += overflow;
    AddAdjust(adjust);
    CopyIn(source != nullptr ? source + dropped : nullptr, stored);
    return dropped + stored + overflow;
}

// Both locks are held so that neither FIFO is reset, primed or freed between taking and returning
// the adjusts; capture before playback is the order all paired acquisitions follow.
void BalanceFifos(CSharedFifo& capture, CSharedFifo& playback) {
    KIRQL irql;
    KeAcquireSpinLock(&capture.m_lock, &irql);
    KeAcquireSpinLockAtDpcLevel(&playback.m_lock);
    LONGLONG captureAdjust = capture.TakeAdjust();
    LONGLONG playbackAdjust = playback.TakeAdjust();
    if ((captureAdjust < 0 && playbackAdjust > 0) || (captureAdjust > 0 && playbackAdjust < 0)) {
        const LONGLONG captureBytesPerFrame = capture.m_bytesPerFrame;
        const LONGLONG playbackBytesPerFrame = playback.m_bytesPerFrame;
        // Only whole frames move. For example, capture -4000 bytes at 8 bytes per frame is 500
        // frames and playback +3000 at 4 bytes is 750 frames; capture is smaller, so playback
        // becomes 3000 - 500 x 4 = 1000 and capture 0.
        const LONGLONG captureFrames = (captureAdjust < 0 ? -captureAdjust : captureAdjust) / captureBytesPerFrame;
        const LONGLONG playbackFrames = (playbackAdjust < 0 ? -playbackAdjust : playbackAdjust) / playbackBytesPerFrame;
        if (captureFrames <= playbackFrames) {
            playbackAdjust += (captureAdjust < 0 ? -captureFrames : captureFrames) * playbackBytesPerFrame;
            captureAdjust = 0;
        } else {
            captureAdjust += (playbackAdjust < 0 ? -playbackFrames : playbackFrames) * captureBytesPerFrame;
            playbackAdjust = 0;
        }
    }
    // What is left is added back rather than stored, so anything the client added meanwhile is
    // kept.
    capture.AddAdjust(captureAdjust);
    playback.AddAdjust(playbackAdjust);
    KeReleaseSpinLockFromDpcLevel(&playback.m_lock);
    KeReleaseSpinLock(&capture.m_lock, irql);
}
