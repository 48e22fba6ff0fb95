// One shared FIFO between the engine and a client in the test program's process: what the
// engine reads and writes, what it owes or inserts through adjust, and what a header the client
// corrupted costs: the client's audio, never an access outside the ring.
#include <gtest/gtest.h>

#include <vector>

#include "base/driver_globals.h"
#include "control/asio_fifo.h"
#include "sim/pool_control.h"
#include "sim/user_process.h"
#include "user_ring.h"

namespace channeltest {
namespace {

// Bytes per frame and frame count give a 256-byte ring, small enough that every byte can be
// checked one by one.
constexpr ULONG kBytesPerFrame = 4;
constexpr ULONG kFrames = 64;
constexpr ULONG kRingBytes = kFrames * kBytesPerFrame;
// Packets are preset to this byte so any byte the engine did not touch still shows it.
constexpr UCHAR kCanary = 0xEE;

// Each byte is one more than the last (1, 2, 3 … for the default), wrapping at 256, so a copied
// byte shows which offset it came from.
std::vector<UCHAR> Ramp(ULONG bytes, UCHAR first = 1) {
    std::vector<UCHAR> data(bytes);
    for (ULONG i = 0; i < bytes; ++i) data[i] = UCHAR(first + i);
    return data;
}

class SharedFifo : public testing::Test {
protected:
    // Initialize, then Allocate, then map the client's view of the ring; if the Allocate assertion
    // fails the helper returns early and m_ring stays empty.
    void Allocate(AsioFifoDirection direction, UCHAR fillByte = CSharedFifo::kPcmSilence) {
        m_fifo.Initialize(direction);
        ASSERT_EQ(m_fifo.Allocate(kFrames, kBytesPerFrame, fillByte), STATUS_SUCCESS);
        m_ring = std::make_unique<UserRing>(m_fifo.UserAddress());
    }
    // Clears the prefill override so a test that sets it does not change priming in the next one,
    // and checks that Free removed the client mapping.
    void TearDown() override {
        m_fifo.Free();
        g_driver.fifoPrefillOverride = 0;
        EXPECT_EQ(sim::user::DefaultProcess().Mappings(), 0u) << "freeing unmaps";
    }

    CSharedFifo m_fifo;
    std::unique_ptr<UserRing> m_ring;
};

TEST_F(SharedFifo, IsMappedIntoTheProcessWithTheRingsGeometryAndNothingElseOnItsPages) {
    const sim::pool::Usage before = sim::pool::Outstanding();
    Allocate(kAsioPlaybackFifo, CSharedFifo::kDsdSilence);
    EXPECT_EQ(sim::user::DefaultProcess().Mappings(), 1u);
    EXPECT_EQ(m_ring->Size(), kRingBytes);
    EXPECT_EQ(m_ring->Header().bytesPerFrame, kBytesPerFrame);
    EXPECT_EQ(m_ring->Fill(), 0u);
    // Allocate fills every data byte with the fill byte it is given.
    for (ULONG i = 0; i < kRingBytes; ++i) ASSERT_EQ(m_ring->Data()[i], 0x96) << "DSD silence at byte " << i;
    // At least two more pool blocks are outstanding: the ring's pages and the MDL that maps them.
    EXPECT_GE(sim::pool::Outstanding().blocks, before.blocks + 2) << "the ring's pages and its MDL";

    CSharedFifo second;
    second.Initialize(kAsioCaptureFifo);
    EXPECT_EQ(second.Allocate(0, kBytesPerFrame, 0), STATUS_INVALID_PARAMETER);
    // One frame more than the maximum: the size passes kMaximumRingBytes by 8 bytes and is
    // refused.
    EXPECT_EQ(second.Allocate(CSharedFifo::kMaximumRingBytes / 8 + 1, 8, 0), STATUS_INSUFFICIENT_RESOURCES)
        << "no client takes more than its share of non-paged pool";
    // 0x80000000 frames of 0x80000000 bytes is 2^62, which is 0 in 32 bits; the size check must
    // refuse it rather than accept a zero-length ring.
    EXPECT_EQ(second.Allocate(0x80000000u, 0x80000000u, 0), STATUS_INSUFFICIENT_RESOURCES) << "no wrap in 32 bits";
    // A second Allocate on a FIFO that already has memory fails and leaves the first allocation in
    // place.
    EXPECT_EQ(m_fifo.Allocate(kFrames, kBytesPerFrame, 0), STATUS_UNSUCCESSFUL) << "memory already";
}

TEST_F(SharedFifo, PlaybackReadsWhatTheClientWroteAndOwesOrFillsTheRest) {
    Allocate(kAsioPlaybackFifo);
    const std::vector<UCHAR> data = Ramp(60);

    // Gate closed: nothing read, the packet keeps the silence the engine put there.
    ASSERT_EQ(m_ring->Write(data.data(), 40), 40u);
    std::vector<UCHAR> packet(100, kCanary);
    // With the gate closed Read returns 0 and neither copies nor silences anything, and the
    // client's 40 stored bytes stay in the ring.
    EXPECT_EQ(m_fifo.Read(packet.data(), 100, false), 0u);
    EXPECT_EQ(packet, std::vector<UCHAR>(100, kCanary));
    EXPECT_EQ(m_ring->Fill(), 40u);

    // 100 bytes wanted, 40 stored: 40 of data and 60 of silence, owed by the client.
    m_fifo.OpenGate();
    // The false argument asks for a full read: the 60 bytes the ring lacks are played as zeros and
    // recorded as a debt of -60 in adjust.
    EXPECT_EQ(m_fifo.Read(packet.data(), 100, false), 100u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 40, packet.begin()));
    EXPECT_EQ(std::count(packet.begin() + 40, packet.end(), 0), 60);
    EXPECT_EQ(m_ring->Adjust(), -60);
    EXPECT_EQ(m_ring->Fill(), 0u);
    EXPECT_EQ(m_ring->Header().readOffset, 40u) << "the engine publishes its own offset";

    // The debt inserts nothing: only what the client could not write is played as silence.
    // (These 20 bytes go in by hand: the client's own write would pay the debt first.)
    memcpy(m_ring->Data() + 40, data.data() + 40, 20);
    m_ring->Header().writeOffset = 60;
    // Raising fill atomically, as a client would, makes the 20 hand-written bytes visible to the
    // engine.
    ASSERT_EQ(__atomic_add_fetch(&m_ring->Header().fill, 20, __ATOMIC_SEQ_CST), 20u);
    std::vector<UCHAR> next(20, kCanary);
    EXPECT_EQ(m_fifo.Read(next.data(), 20, false), 20u);
    EXPECT_TRUE(std::equal(data.begin() + 40, data.end(), next.begin()));
    // Reading 20 stored bytes leaves the debt at -60: a negative adjust on playback skips nothing.
    EXPECT_EQ(m_ring->Adjust(), -60);

    // What the client could not write in time (a positive adjust) plays as silence first.
    __atomic_store_n(&m_ring->Header().adjust, 12, __ATOMIC_SEQ_CST);
    ASSERT_EQ(m_ring->Write(data.data(), 8), 8u);
    std::vector<UCHAR> short_(24, kCanary);
    // 24 asked, short allowed: 12 bytes of silence for the positive adjust, then the 8 stored
    // bytes, and Read returns 20 instead of filling the rest.
    EXPECT_EQ(m_fifo.Read(short_.data(), 24, true), 20u) << "12 inserted and the 8 stored, short allowed";
    EXPECT_EQ(std::count(short_.begin(), short_.begin() + 12, 0), 12);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 8, short_.begin() + 12));
    EXPECT_EQ(short_[20], kCanary) << "a short read leaves the rest";
    EXPECT_EQ(m_ring->Adjust(), 0);
}

TEST_F(SharedFifo, CaptureStoresWhatFitsAndRecordsWhatTheClientMissed) {
    Allocate(kAsioCaptureFifo);
    const std::vector<UCHAR> captured = Ramp(kRingBytes + 40);
    EXPECT_EQ(m_fifo.Write(captured.data(), 16), 0u) << "gate closed";
    EXPECT_EQ(m_ring->Fill(), 0u);

    m_fifo.OpenGate();
    // The transfer counts as fully written: 256 bytes fit and the 40 that overflowed go into
    // adjust as bytes the client missed.
    EXPECT_EQ(m_fifo.Write(captured.data(), kRingBytes + 40), kRingBytes + 40);
    EXPECT_EQ(m_ring->Fill(), kRingBytes);
    EXPECT_EQ(m_ring->Adjust(), 40) << "the overflow is owed to the client";
    EXPECT_TRUE(std::equal(captured.begin(), captured.begin() + kRingBytes, m_ring->Data()));

    std::vector<UCHAR> buffer(48);
    // The client's Read pays the 40 bytes owed with zeros first, then returns only 8 real bytes
    // from the ring.
    EXPECT_EQ(m_ring->Read(buffer.data(), 48), 48u);
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + 40, 0), 40) << "the client makes up with silence";
    EXPECT_TRUE(std::equal(captured.begin(), captured.begin() + 8, buffer.begin() + 40));

    // A negative adjust (the client inserted frames of its own) drops the start of a write.
    __atomic_store_n(&m_ring->Header().adjust, -6, __ATOMIC_SEQ_CST);
    const ULONG fill = m_ring->Fill();
    // Of 10 bytes the first 6 go against the -6 and 4 are stored; the full ring left the write
    // offset at 0, so they land at Data()[0], starting with captured[6].
    EXPECT_EQ(m_fifo.Write(captured.data(), 10), 10u);
    EXPECT_EQ(m_ring->Fill(), fill + 4);
    EXPECT_EQ(m_ring->Adjust(), 0);
    EXPECT_EQ(m_ring->Data()[0], captured[6]) << "the stored part is the end of the write";

    EXPECT_EQ(m_ring->ResetFlag(), 0u);
    // An empty transfer with no buffer counts as a lost one and sets the reset flag for the
    // client.
    EXPECT_EQ(m_fifo.Write(nullptr, 0), 0u) << "a lost transfer";
    EXPECT_EQ(m_ring->ResetFlag(), 1u);
}

TEST_F(SharedFifo, APendingSkipPassesOverFramesOnceBeforeTheNextTransfer) {
    Allocate(kAsioPlaybackFifo);
    m_fifo.OpenGate();
    const std::vector<UCHAR> data = Ramp(32);
    ASSERT_EQ(m_ring->Write(data.data(), 32), 32u);
    m_fifo.SetPendingSkip(5);
    // Only the latest pending skip counts: 3 frames, not 5 and not 8.
    m_fifo.SetPendingSkip(3);  // replaces the older one
    std::vector<UCHAR> packet(8);
    EXPECT_EQ(m_fifo.Read(packet.data(), 8, false), 8u);
    // Three frames of 4 bytes pass over data[0..11], so the 8-byte read starts at data[12].
    EXPECT_TRUE(std::equal(data.begin() + 12, data.begin() + 20, packet.begin())) << "three frames passed over";
    EXPECT_EQ(m_fifo.Read(packet.data(), 8, false), 8u);
    // The skip is used up by the first read, so the next read continues straight from data[20].
    EXPECT_TRUE(std::equal(data.begin() + 20, data.begin() + 28, packet.begin())) << "once";

    CSharedFifo capture;
    capture.Initialize(kAsioCaptureFifo);
    ASSERT_EQ(capture.Allocate(kFrames, kBytesPerFrame, CSharedFifo::kDsdSilence), STATUS_SUCCESS);
    UserRing ring(capture.UserAddress());
    capture.OpenGate();
    capture.SetPendingSkip(2);
    EXPECT_EQ(capture.Write(data.data(), 4), 4u);
    // On capture a pending skip of 2 frames stores 8 bytes of the ring's fill byte before the 4
    // written bytes, giving a fill of 12.
    EXPECT_EQ(ring.Fill(), 12u) << "two frames of silence, then the write";
    EXPECT_EQ(std::count(ring.Data(), ring.Data() + 8, 0x96), 8);
    EXPECT_EQ(ring.Data()[8], data[0]);
    capture.Free();
}

TEST_F(SharedFifo, PrimingPrefillsSilenceAndTheOverrideFillsAtMostTheRing) {
    Allocate(kAsioPlaybackFifo, CSharedFifo::kDsdSilence);
    m_fifo.OpenGate();
    // 88 frames are 352 bytes, cut to the ring's 256; 256 modulo 256 puts the write offset back at
    // 0.
    m_fifo.Prime(88 * kBytesPerFrame);  // more than the ring: cut to it
    EXPECT_EQ(m_ring->Fill(), kRingBytes);
    EXPECT_EQ(m_ring->Header().writeOffset, 0u) << "a full ring's producer stands at its start";
    EXPECT_FALSE(m_fifo.IsGateOpen()) << "priming closes the gate";

    // Each Prime starts over from the ring's start: 10 frames give fill 40, write offset 40, read
    // offset 0.
    m_fifo.Prime(10 * kBytesPerFrame);
    EXPECT_EQ(m_ring->Fill(), 40u);
    EXPECT_EQ(m_ring->Header().writeOffset, 40u);
    EXPECT_EQ(m_ring->Header().readOffset, 0u);

    g_driver.fifoPrefillOverride = 1000;
    // The override, in frames, replaces the argument: 1000 frames are 4000 bytes, cut to 256.
    m_fifo.Prime(10 * kBytesPerFrame);
    EXPECT_EQ(m_ring->Fill(), kRingBytes) << "1000 frames of override, cut to the 64 of the ring";

    // Whatever the client did to the header, a reset writes it anew.
    m_fifo.OpenGate();
    memset(&m_ring->Header(), 0xFF, sizeof(SharedFifoHeader));
    memset(m_ring->Data(), 0x11, kRingBytes);
    // The override of 1000 frames is still set here, so the prefill after reset fills the whole
    // ring with the fill byte from Allocate.
    m_fifo.ResetToPrefill();
    EXPECT_EQ(m_ring->Header().size, kRingBytes);
    EXPECT_EQ(m_ring->Header().bytesPerFrame, kBytesPerFrame);
    EXPECT_EQ(m_ring->Fill(), kRingBytes);
    EXPECT_EQ(m_ring->Adjust(), 0);
    EXPECT_EQ(m_ring->ResetFlag(), 0u);
    EXPECT_EQ(std::count(m_ring->Data(), m_ring->Data() + kRingBytes, 0x96), LONG(kRingBytes));
    EXPECT_FALSE(m_fifo.IsGateOpen());
}

// The client owns fill and adjust together with the engine and may write anything into them
// (and into every other field): the engine never leaves the ring, and a fill beyond the ring
// costs the client its audio and sets the reset flag.
TEST_F(SharedFifo, AHeaderTheClientCorruptedCostsItsAudioNeverARunOutsideTheRing) {
    struct Corruption {
        const char* what;
        ULONG fill;
        LONG adjust;
        bool resets;
    };
    // Fill values above the ring set the reset flag; adjust values at either end of the range do
    // not.
    const Corruption corruptions[] = {
        {"a fill beyond the ring", kRingBytes + 1, 0, true},
        {"the largest fill", 0xFFFFFFFFu, 0, true},
        {"the largest adjust", 16, 0x7FFFFFFF, false},
        {"the smallest adjust", 16, LONG(0x80000000u), false},
    };
    for (AsioFifoDirection direction : {kAsioPlaybackFifo, kAsioCaptureFifo}) {
        Allocate(direction);
        m_fifo.OpenGate();
        for (const Corruption& c : corruptions) {
            SCOPED_TRACE(c.what);
            SharedFifoHeader& header = m_ring->Header();
            // Every field is set to an extreme value except the ones the case supplies.
            header = {0xFFFFFFF0u, c.fill, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, c.adjust, 0};
            // Three rings' worth of bytes, so any copy that ran past the ring's end would have
            // room to show.
            std::vector<UCHAR> packet(3 * kRingBytes, kCanary);
            const ULONG moved = direction == kAsioPlaybackFifo ? m_fifo.Read(packet.data(), ULONG(packet.size()), false)
                                                               : m_fifo.Write(packet.data(), ULONG(packet.size()));
            // Every transfer reports the full request, whether the bytes were made up as silence
            // or dropped.
            EXPECT_EQ(moved, packet.size()) << "a transfer's worth, made up or dropped";
            EXPECT_EQ(m_ring->ResetFlag(), c.resets ? 1u : 0u);
            const ULONG engineOffset = direction == kAsioPlaybackFifo ? header.readOffset : header.writeOffset;
            EXPECT_LT(engineOffset, kRingBytes) << "the engine's own offset, published";
            // Rewrites the header and reopens the gate so each case starts from a valid ring.
            m_fifo.ResetToPrefill();
            m_fifo.OpenGate();
        }
        // Freed per direction so the next Allocate can Initialize the same FIFO again.
        m_fifo.Free();
    }
}

// Opposite-signed adjusts cancel in whole frames of each ring's size; any part frame left over on
// the side that reaches zero is dropped.
TEST(SharedFifoPair, BalancingCancelsWholeFramesOwedAgainstFramesOver) {
    struct Case {
        const char* what;
        LONG capture;  // adjust before, bytes (capture: 8 bytes a frame)
        LONG playback;  // (playback: 4 bytes a frame)
        LONG captureAfter;
        LONG playbackAfter;
    };
    // Case 1: 80 capture bytes are 10 frames of 8 and -60 playback bytes are -15 frames of 4;
    // cancelling 10 frames leaves 0 and -20. Case 3: 13 bytes are 1 frame and 5 bytes, which
    // cancels 1 frame of -8 and drops the 5 bytes.
    const Case cases[] = {
        {"capture smaller in frames moves into playback", 80, -60, 0, -20},
        {"playback smaller in frames moves into capture", -160, 12, -136, 0},
        {"what is left of a part frame goes", 13, -8, 0, -4},
        {"same signs stay", 16, 16, 16, 16},
        {"nothing owed", 0, -40, 0, -40},
    };
    CSharedFifo capture;
    CSharedFifo playback;
    capture.Initialize(kAsioCaptureFifo);
    playback.Initialize(kAsioPlaybackFifo);
    // Different frame sizes on the two rings, 8 bytes for capture and 4 for playback, so the cases
    // check that balancing converts between them.
    ASSERT_EQ(capture.Allocate(32, 8, 0), STATUS_SUCCESS);
    ASSERT_EQ(playback.Allocate(32, 4, 0), STATUS_SUCCESS);
    UserRing captureRing(capture.UserAddress());
    UserRing playbackRing(playback.UserAddress());
    for (const Case& c : cases) {
        __atomic_store_n(&captureRing.Header().adjust, c.capture, __ATOMIC_SEQ_CST);
        __atomic_store_n(&playbackRing.Header().adjust, c.playback, __ATOMIC_SEQ_CST);
        BalanceFifos(capture, playback);
        EXPECT_EQ(captureRing.Adjust(), c.captureAfter) << c.what;
        EXPECT_EQ(playbackRing.Adjust(), c.playbackAfter) << c.what;
    }
    capture.Free();
    playback.Free();
}

}  // namespace
}  // namespace channeltest
