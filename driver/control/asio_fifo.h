// CSharedFifo: one ring of the ASIO streaming pair, in non-paged pool and mapped into the
// client's process: a SharedFifoHeader, then the ring data. The capture FIFO is written by the
// engine and read by the client, the playback FIFO the other way round. Neither side blocks:
// what one side cannot take or give in time is filled with the fill byte or dropped, and counted
// in the header's adjust so that the other side can make up for it later.
//
// The client can write every byte of its mapping at any moment, so nothing the FIFO reads back
// from the header decides where it reads or writes: it keeps its own ring size, bytes per frame
// and offset, reads each field the client changes (fill, adjust) once per use and clamps it. A
// corrupted header costs the client its audio (silence, dropped data, the reset flag), never an
// access outside the ring.
//
// Read and Write run in completion routines and the capture DPC without the FIFO's lock: each
// has a single caller at a time (the ASIO playback and capture clients, under their own locks),
// fill and adjust change only by interlocked operations, and the FIFO's own offset has no other
// writer. Allocation, priming, resets, the gate and balancing take the lock (capture FIFO before
// playback FIFO) while the FIFO's engine side is stopped or only at DISPATCH_LEVEL.
#pragma once

#include "kernel_platform.h"

#include "shared/asio_control.h"

enum AsioFifoDirection : ULONG {
    kAsioCaptureFifo,   // the engine writes, the client reads
    kAsioPlaybackFifo,  // the client writes, the engine reads
};

class CSharedFifo {
public:
    // The largest ring: what one client may take of the non-paged pool for one direction, ten
    // times the ring of a 16384-frame buffer of 8 channels of 32 bits.
    static constexpr ULONG kMaximumRingBytes = 16 * 1024 * 1024;
    static constexpr UCHAR kPcmSilence = 0;
    static constexpr UCHAR kDsdSilence = 0x96;

    void Initialize(AsioFifoDirection direction);

    // A ring of frames x bytesPerFrame bytes, zeroed, its header naming size and bytes per frame
    // and its data the fill byte, mapped into the calling process. STATUS_INVALID_PARAMETER for
    // an empty ring, STATUS_UNSUCCESSFUL when the FIFO has memory already,
    // STATUS_INSUFFICIENT_RESOURCES when memory or the mapping cannot be had (or the ring would
    // be larger than kMaximumRingBytes). PASSIVE_LEVEL, in the client's process.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS Allocate(ULONG frames, ULONG bytesPerFrame, UCHAR fillByte);
    // Unmaps, frees and forgets. PASSIVE_LEVEL, in the process the ring was mapped into.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void Free();

    bool Exists() const { return m_kernelAddress != nullptr; }
    PVOID UserAddress() const { return m_userAddress; }
    ULONG BytesPerFrame() const { return m_bytesPerFrame; }

    // Sets the prefill level (the driver-wide override replaces `prefillBytes`; cut to the ring)
    // and resets to it.
    void Prime(ULONG prefillBytes);
    // Back to the prefill level: the producer's offset and the fill at it, the consumer's offset
    // at 0, adjust, reset flag, gate and pending skip cleared, the data all fill bytes.
    void ResetToPrefill();
    void OpenGate();
    bool IsGateOpen() const;
    // Frames to pass over before the next transfer, replacing an older skip.
    void SetPendingSkip(ULONG frames);
    // The client must start over: the header's reset flag.
    void MarkReset();
    void ClearReset();

    // The engine takes `bytes` from the playback ring into `destination` (none: the bytes are
    // passed over). A positive adjust first inserts that many fill bytes; with allowShort off a
    // shortfall is filled too and recorded as a negative adjust. Nothing while the gate is
    // closed. Returns the bytes delivered. <= DISPATCH_LEVEL.
    ULONG Read(PUCHAR destination, ULONG bytes, bool allowShort);
    // The engine stores `bytes` from `source` into the capture ring; a null source marks the
    // capture as lost (the reset flag). A negative adjust first drops that many bytes; what does
    // not fit is dropped and recorded as a positive adjust. Nothing while the gate is closed.
    // Returns the bytes consumed. <= DISPATCH_LEVEL.
    ULONG Write(const UCHAR* source, ULONG bytes);

private:
    friend void BalanceFifos(CSharedFifo& capture, CSharedFifo& playback);

    static constexpr ULONG kHeaderBytes = sizeof(SharedFifoHeader);

    void ForgetRing();
    LONG TakeAdjust();
    void AddAdjust(LONGLONG adjust);
    ULONG SkipBytes();
    ULONG Store(const UCHAR* source, ULONG bytes);
    // The client's fill, read once: bytes stored (playback) or free room (capture). A fill
    // beyond the ring is a corrupted header: nothing is stored and nothing fits, and the client
    // is told to start over.
    ULONG StoredBytes();
    ULONG FreeBytes();
    ULONG ClientFill();
    void CopyOut(PUCHAR destination, ULONG bytes);
    void CopyIn(const UCHAR* source, ULONG bytes);
    void ResetLocked();

    LONG volatile* HeaderField(uint32_t* field) { return reinterpret_cast<LONG volatile*>(field); }
    LONG volatile* HeaderField(int32_t* field) { return reinterpret_cast<LONG volatile*>(field); }
    void WriteHeaderField(uint32_t* field, ULONG value) { *reinterpret_cast<ULONG volatile*>(field) = value; }

    KSPIN_LOCK m_lock;
    AsioFifoDirection m_direction;
    UCHAR m_fillByte;        // 0x96 in DSD mode, else 0
    ULONG m_prefillBytes;
    LONG volatile m_gate;    // 0 closed, 1 open
    LONG volatile m_pendingSkip;  // frames

    // The memory and its mapping.
    PUCHAR m_kernelAddress;
    PMDL m_mdl;
    PVOID m_userAddress;
    SharedFifoHeader* m_header;  // client-writable
    PUCHAR m_ring;               // client-writable

    // The FIFO's own copies of what the header says: the header's may be anything.
    ULONG m_size;
    ULONG m_bytesPerFrame;
    ULONG m_offset;  // the engine's offset: write offset (capture), read offset (playback)
};

// Offsets what one ring of a pair owes the client against what the other has over, as far as
// whole frames go: when one adjust is negative and the other positive, the one smaller in
// frames moves into the other (in that ring's bytes per frame) and becomes 0. Both FIFOs exist.
// <= DISPATCH_LEVEL; takes the capture FIFO's lock, then the playback FIFO's.
void BalanceFifos(CSharedFifo& capture, CSharedFifo& playback);
