// Asynchronous transfers against virtual devices: URB layout (packets, offsets, lengths),
// capture and playback streams of several hundred frames at both speeds, injected packet
// errors, disconnection, and the IRP and context pools.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/pool_allocation.h"
#include "sim/io_control.h"
#include "sim/pool_control.h"
#include "usb_function_harness.h"

namespace {

using namespace usbtest;
using sim::usb::Speed;

// Bit 7 of an endpoint address marks IN: the capture and interrupt endpoints send to the host, and
// playback receives.
constexpr UCHAR kPlaybackEndpoint = 0x01;
constexpr UCHAR kCaptureEndpoint = 0x82;
constexpr UCHAR kInterruptIn = 0x83;
// The tag the function's client handle is created with; URBs are allocated under it, so failing it
// makes URB allocation fail.
constexpr ULONG kClientHandleTag = 0x69746661;

// Produces capture packets of varying size (full, then half, then full...) with a running byte
// pattern, and records every OUT packet; both in bus order.
class StreamBehavior : public sim::usb::DeviceBehavior {
public:
    // The interrupt endpoint always answers 5 bytes. Other IN packets alternate between the full
    // and half the maximum, by a count of IN packets. Each byte is its running index times 7 plus
    // 3, truncated to a byte, so a dropped or misplaced packet changes the compared stream.
    ULONG ProduceIn(const sim::usb::PacketContext& packet, UCHAR* data) override {
        const ULONG length = packet.endpoint == kInterruptIn ? 5 : (m_inPackets % 2 == 0 ? packet.maxBytes : packet.maxBytes / 2);
        std::vector<UCHAR> bytes;
        for (ULONG i = 0; i < length; ++i) bytes.push_back(UCHAR(m_nextByte++ * 7 + 3));
        // A zero-byte packet, as on the zero-size alternate, leaves the vector empty, so nothing
        // is copied.
        if (length != 0) memcpy(data, bytes.data(), length);
        std::lock_guard<std::mutex> guard(m_lock);
        // Kept with its bus interval so that DeliveredBytes can drop exactly the faulted packet.
        m_produced.push_back({packet.busInterval, std::move(bytes)});
        ++m_inPackets;
        return length;
    }
    void ConsumeOut(const sim::usb::PacketContext& packet, const UCHAR* data) override {
        std::lock_guard<std::mutex> guard(m_lock);
        // The playback test checks each recorded size against the expected packet length, so
        // maxBytes is the length of this OUT packet.
        m_consumed.push_back(std::vector<UCHAR>(data, data + packet.maxBytes));
    }

    // The capture bytes that reached the host: every produced packet but the lost ones.
    std::vector<UCHAR> DeliveredBytes(const std::vector<ULONGLONG>& lostIntervals) const {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<UCHAR> bytes;
        for (const auto& [interval, data] : m_produced) {
            bool lost = false;
            // A produced packet is dropped only if its bus interval is listed; an empty list
            // yields every byte in bus order.
            for (ULONGLONG l : lostIntervals) lost |= l == interval;
            if (!lost) bytes.insert(bytes.end(), data.begin(), data.end());
        }
        return bytes;
    }
    std::vector<std::vector<UCHAR>> Consumed() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_consumed;
    }

private:
    mutable std::mutex m_lock;
    ULONG m_inPackets = 0;  // bus thread only
    ULONG m_nextByte = 0;   // bus thread only
    std::vector<std::pair<ULONGLONG, std::vector<UCHAR>>> m_produced;
    std::vector<std::vector<UCHAR>> m_consumed;
};

// Interface 0 carries the 8-byte interrupt IN endpoint and interface 1 carries playback on
// alternate 1. Interface 2 carries capture on alternate 1 and a zero-packet-size capture endpoint
// on alternate 2. Alternate 0 of the streaming interfaces has no endpoints. bcdUSB is 2.00 for
// high speed and 1.10 for full speed.
sim::usb::DeviceSpec StreamDevice(Speed speed, USHORT packetSize, UCHAR interval) {
    return Device(speed, speed == Speed::High ? 0x0200 : 0x0110,
                  {Interface(0, {Alternate(0, kAudioControl, {Endpoint(kInterruptIn, kInterruptEndpoint, 8, 4)})}),
                   Interface(1, {Alternate(0, kAudioStreaming),
                                 Alternate(1, kAudioStreaming,
                                           {Endpoint(kPlaybackEndpoint, kIsoAsyncData, packetSize, interval)})}),
                   Interface(2, {Alternate(0, kAudioStreaming),
                                 Alternate(1, kAudioStreaming,
                                           {Endpoint(kCaptureEndpoint, kIsoAsyncData, packetSize, interval)}),
                                 Alternate(2, kAudioStreaming, {Endpoint(kCaptureEndpoint, kIsoAsyncData, 0, interval)})})});
}

// One callback's report, tagged with the submission number of the slot it came from.
struct Completion {
    ULONG sequence;
    NTSTATUS status;
    ULONG bytes;
    ULONG startFrame;
    ULONG frames;
    std::vector<UCHAR> data;  // capture: the bytes the callback was given
};

// Keeps `inFlight` transfers going on one pipe, each resubmitted from its own completion until
// `total` were submitted or (unless told to go on) one failed; records every completion in order.
class Stream {
public:
    // Each slot is one transfer kept in flight; it reuses its buffer and passes itself as the
    // callback context. The slack of 8 packets covers the worst rounding: the ceiling adds under
    // one packet, and whole-frame rounding adds at most 7 more.
    Stream(TestFunction& function, PUSBD_PIPE_INFORMATION pipe, ULONG flags, ULONG bytes, ULONG inFlight, ULONG total,
           bool stopOnFailure = true)
        : m_function(function), m_pipe(pipe), m_flags(flags), m_bytes(bytes), m_total(total),
          m_stopOnFailure(stopOnFailure), m_slots(inFlight) {
        for (Slot& slot : m_slots) {
            slot.owner = this;
            // Whole packets of room, so that a rounded-up packet count still fits.
            slot.buffer.assign(bytes + pipe->MaximumPacketSize * 8, 0);
        }
    }

    // One submission per slot; later ones come only from completions.
    void Start() {
        for (Slot& slot : m_slots) ASSERT_EQ(Submit(slot), STATUS_SUCCESS);
    }
    // True once no more will be submitted and every submission has completed.
    bool Idle() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_completed == m_submitted && m_stopped;
    }
    // Waits (hang guard only) until every submitted transfer has completed.
    bool WaitUntilIdle() {
        std::unique_lock<std::mutex> guard(m_lock);
        // The predicate form ignores spurious wakeups and returns false if kHangGuard elapses
        // first.
        return m_idle.wait_for(guard, kHangGuard, [this] { return m_completed == m_submitted && m_stopped; });
    }
    std::vector<Completion> Completions() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_completions;
    }
    // The bytes every playback transfer carries: its sequence number woven into a ramp.
    static UCHAR PlaybackByte(ULONG sequence, ULONG index) { return UCHAR(sequence * 31 + index); }

private:
    struct Slot {
        Stream* owner;
        ULONG sequence;
        std::vector<UCHAR> buffer;
    };

    // The sequence and the stop flag change under the lock because completions on the bus thread
    // call this too. Reaching total sets m_stopped, so no completion resubmits.
    NTSTATUS Submit(Slot& slot) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            slot.sequence = m_submitted++;
            if (m_submitted == m_total) m_stopped = true;
        }
        if (!(m_flags & USBD_TRANSFER_DIRECTION_IN)) {
            // Playback bytes are written after the number is taken, so the bytes of transfer i are
            // PlaybackByte(i, index).
            for (ULONG i = 0; i < m_bytes; ++i) slot.buffer[i] = PlaybackByte(slot.sequence, i);
        }
        return m_function.SubmitTransfer(m_pipe, slot.buffer.data(), m_bytes, m_flags, Completed, &slot, 0);
    }

    static void Completed(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG frames) {
        // Completions must arrive at DISPATCH_LEVEL.
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        auto* slot = static_cast<Slot*>(context);
        Stream* stream = slot->owner;
        Completion completion{slot->sequence, status, bytes, startFrame, frames, {}};
        if (stream->m_flags & USBD_TRANSFER_DIRECTION_IN) {
            // Copied now because a resubmission reuses this slot's buffer.
            completion.data.assign(slot->buffer.begin(), slot->buffer.begin() + bytes);
        }
        bool again;
        {
            std::lock_guard<std::mutex> guard(stream->m_lock);
            stream->m_completions.push_back(std::move(completion));
            // A failure ends resubmission when m_stopOnFailure is set; transfers already in flight
            // still complete and are recorded.
            if (!NT_SUCCESS(status) && stream->m_stopOnFailure) stream->m_stopped = true;
            again = !stream->m_stopped;
            // Counted in the same locked step that reads m_stopped, so Idle cannot see the counts
            // equal while a resubmission is still to come.
            ++stream->m_completed;
        }
        if (again) {
            EXPECT_EQ(stream->Submit(*slot), STATUS_SUCCESS);
        }
        std::lock_guard<std::mutex> guard(stream->m_lock);
        // Notified under the lock so a waiter cannot miss the change between its check and its
        // wait.
        stream->m_idle.notify_all();
    }

    TestFunction& m_function;
    PUSBD_PIPE_INFORMATION m_pipe;
    ULONG m_flags;
    ULONG m_bytes;
    ULONG m_total;
    bool m_stopOnFailure;
    std::vector<Slot> m_slots;
    std::mutex m_lock;  // guards the counters, m_stopped and m_completions
    std::condition_variable m_idle;
    ULONG m_submitted = 0;
    ULONG m_completed = 0;
    bool m_stopped = false;
    std::vector<Completion> m_completions;
};

struct StreamCase {
    const char* what;
    Speed speed;
    USHORT packetSize;
    UCHAR interval;
    ULONG bytes;          // per transfer
    ULONG packets;        // per transfer
    ULONG frames;         // per transfer
};

// 1600/200 is 8 packets, one high-speed frame at interval 1. At interval 2 a frame takes 4
// packets, so 1568/196 spans 2 frames. 1400 bytes need 7 packets, rounded to 8. Full speed sends
// one packet a frame, so 784/196 is 4 frames, and 1000/192 rounds up to 6.
const StreamCase kStreamCases[] = {
    {"high speed, every microframe", Speed::High, 200, 1, 1600, 8, 1},
    {"high speed, every second microframe, two frames", Speed::High, 196, 2, 1568, 8, 2},
    {"high speed, short transfer rounded to a frame", Speed::High, 200, 1, 1400, 8, 1},
    {"full speed, four frames", Speed::Full, 196, 1, 784, 4, 4},
    {"full speed, last packet partial", Speed::Full, 192, 1, 1000, 6, 6},
};

// Each stream covers 320 frames: 320 divided by the frames per transfer, which gives 320, 160,
// 320, 80 and 53 transfers per case.
constexpr ULONG kStreamFrames = 320;
constexpr ULONG kInFlight = 4;

// The completions as a stream: in submission order, contiguous frames, what each covered.
// Completions cover consecutive frames, each transfer `frames` of them.
void ExpectContiguousCompletions(const std::vector<Completion>& completions, ULONG frames) {
    // Each transfer reports its frame count and starts where the previous one ended, so the bus
    // left no gap between them.
    for (size_t i = 0; i < completions.size(); ++i) {
        EXPECT_EQ(completions[i].frames, frames);
        if (i > 0) {
            EXPECT_EQ(completions[i].startFrame, completions[i - 1].startFrame + frames) << "transfer " << i;
        }
    }
}

// ... and arrive in the order the transfers were submitted.
void ExpectOrderedContiguousCompletions(const std::vector<Completion>& completions, ULONG frames) {
    // Completion order must equal submission order.
    for (size_t i = 0; i < completions.size(); ++i) EXPECT_EQ(completions[i].sequence, i);
    ExpectContiguousCompletions(completions, frames);
}

class IsoStreaming : public testing::Test {
protected:
    // Plugs the device with a paused clock, selects the streaming alternate settings.
    void Bring(const StreamCase& c) {
        // With the clock paused nothing moves on the bus until the test advances it, which fixes
        // the order of submissions and completions.
        sim::usb::BusOptions options;
        options.clockRunning = false;
        m_behavior = std::make_shared<StreamBehavior>();
        m_harness = std::make_unique<UsbFunctionHarness>(StreamDevice(c.speed, c.packetSize, c.interval), m_behavior,
                                                         options);
        m_harness->Configure();
        // Alternate 1 of interfaces 1 and 2 exposes the playback and capture endpoints.
        ASSERT_EQ(m_harness->Function().SelectAlternate(1, 1), STATUS_SUCCESS);
        ASSERT_EQ(m_harness->Function().SelectAlternate(2, 1), STATUS_SUCCESS);
    }
    // Frame by frame until the stream has finished; the bound only catches a hang.
    void RunClockUntilIdle(Stream& stream) {
        // Idle is checked before every frame, so no frame runs after the last completion.
        for (ULONG frame = 0; frame < 8 * kStreamFrames && !stream.Idle(); ++frame) m_harness->Bus().AdvanceClock(1);
        ASSERT_TRUE(stream.Idle());
    }
    // Zero driver IRPs and zero pool blocks after destruction means every URB, context and IRP
    // went back. The loops call this per case; the framework's later call finds m_harness null and
    // does nothing.
    void TearDown() override {
        if (m_harness == nullptr) return;
        m_harness->DestroyFunction();
        EXPECT_EQ(sim::io::LiveDriverAllocatedIrps(), 0u);
        EXPECT_EQ(sim::pool::Outstanding().blocks, 0u);
        m_harness.reset();
    }

    std::shared_ptr<StreamBehavior> m_behavior;
    std::unique_ptr<UsbFunctionHarness> m_harness;
};

TEST_F(IsoStreaming, CaptureDeliversEveryPacketContiguouslyAtBothSpeeds) {
    for (const StreamCase& c : kStreamCases) {
        SCOPED_TRACE(c.what);
        Bring(c);
        TestFunction& function = m_harness->Function();
        PUSBD_PIPE_INFORMATION pipe = function.FindPipe(kCaptureEndpoint);
        ASSERT_NE(pipe, nullptr);
        function.SetCaptureStream(true, pipe);
        const ULONG transfers = kStreamFrames / c.frames;
        // The device sizes its IN packets: every packet needs room for a full one, or the
        // controller reports babble.
        Stream stream(function, pipe, kCaptureTransferFlags, c.packets * c.packetSize, kInFlight, transfers);
        stream.Start();
        RunClockUntilIdle(stream);

        const std::vector<Completion> completions = stream.Completions();
        ASSERT_EQ(completions.size(), transfers);
        ExpectOrderedContiguousCompletions(completions, c.frames);
        // One list of packets per transfer, indexed like the completions.
        const std::vector<std::vector<SeenPacket>> seen = function.SeenTransfers();
        ASSERT_EQ(seen.size(), transfers);
        std::vector<UCHAR> received;
        for (size_t i = 0; i < completions.size(); ++i) {
            EXPECT_EQ(completions[i].status, STATUS_SUCCESS);
            ASSERT_EQ(seen[i].size(), c.packets);
            ULONG lengths = 0;
            for (ULONG k = 0; k < c.packets; ++k) {
                EXPECT_EQ(seen[i][k].offset, k * c.packetSize);
                lengths += seen[i][k].length;
            }
            // The reported bytes equal the sum of the packet lengths, that is, the compacted
            // total.
            EXPECT_EQ(completions[i].bytes, lengths);
            received.insert(received.end(), completions[i].data.begin(), completions[i].data.end());
        }
        // Nothing is lost, so the concatenated callback data must be exactly every produced byte
        // in order; that only holds if compaction closed each half-packet gap.
        EXPECT_EQ(received, m_behavior->DeliveredBytes({}));
        // Holds for every case: even at one packet a frame, alternating full and half packets
        // average three quarters of a packet.
        EXPECT_GT(received.size(), kStreamFrames * c.packetSize / 2);
        // Run here so that the next case's Bring starts from a clean harness.
        TearDown();
    }
}

TEST_F(IsoStreaming, PlaybackSendsEveryByteInPacketsOfTheMaximumSize) {
    for (const StreamCase& c : kStreamCases) {
        SCOPED_TRACE(c.what);
        Bring(c);
        TestFunction& function = m_harness->Function();
        PUSBD_PIPE_INFORMATION pipe = function.FindPipe(kPlaybackEndpoint);
        ASSERT_NE(pipe, nullptr);
        const ULONG transfers = kStreamFrames / c.frames;
        Stream stream(function, pipe, kPlaybackTransferFlags, c.bytes, kInFlight, transfers);
        stream.Start();
        RunClockUntilIdle(stream);

        const std::vector<Completion> completions = stream.Completions();
        ASSERT_EQ(completions.size(), transfers);
        ExpectOrderedContiguousCompletions(completions, c.frames);
        std::vector<ULONG> packetLengths;
        // Expected OUT lengths: 1000 bytes in 6 packets of 192 give five of 192 and one of 40.
        // 1400 bytes in 8 packets of 200 end with a 0-length packet, which is still sent and
        // recorded.
        for (ULONG k = 0, left = c.bytes; k < c.packets; ++k) {
            packetLengths.push_back(left < c.packetSize ? left : c.packetSize);
            left -= packetLengths.back();
        }
        const std::vector<std::vector<SeenPacket>> seen = function.SeenTransfers();
        const std::vector<std::vector<UCHAR>> consumed = m_behavior->Consumed();
        ASSERT_EQ(consumed.size(), transfers * c.packets);
        for (ULONG i = 0; i < transfers; ++i) {
            EXPECT_EQ(completions[i].status, STATUS_SUCCESS);
            EXPECT_EQ(completions[i].bytes, c.bytes);
            ASSERT_EQ(seen[i].size(), c.packets);
            for (ULONG k = 0; k < c.packets; ++k) {
                EXPECT_EQ(seen[i][k].offset, k * c.packetSize);
                EXPECT_EQ(seen[i][k].length, packetLengths[k]);
                // OUT packets are recorded in bus order, so packet k of transfer i sits at i ×
                // packets + k.
                const std::vector<UCHAR>& packet = consumed[i * c.packets + k];
                ASSERT_EQ(packet.size(), packetLengths[k]);
                for (ULONG b = 0; b < packet.size(); ++b) {
                    // Stops at the first wrong byte, so a bad packet adds one failure, not
                    // hundreds.
                    if (packet[b] != Stream::PlaybackByte(i, k * c.packetSize + b)) {
                        ADD_FAILURE() << "transfer " << i << " packet " << k << " byte " << b;
                        break;
                    }
                }
            }
        }
        TearDown();
    }
}

// Both directions at once on the running clock: submissions from this thread and resubmissions
// from completions on the bus thread. A machine too busy to keep up makes packets late, so only
// what holds regardless is checked: every transfer reported once, in order, over contiguous frames.
TEST_F(IsoStreaming, CaptureAndPlaybackTogetherOnTheRunningClock) {
    for (const StreamCase& c : {kStreamCases[0], kStreamCases[3]}) {
        SCOPED_TRACE(c.what);
        m_behavior = std::make_shared<StreamBehavior>();
        // No options, so the clock runs on its own and completions come from the bus thread while
        // this thread is still submitting.
        m_harness = std::make_unique<UsbFunctionHarness>(StreamDevice(c.speed, c.packetSize, c.interval), m_behavior);
        m_harness->Configure();
        ASSERT_EQ(m_harness->Function().SelectAlternate(1, 1), STATUS_SUCCESS);
        ASSERT_EQ(m_harness->Function().SelectAlternate(2, 1), STATUS_SUCCESS);
        TestFunction& function = m_harness->Function();
        const ULONG transfers = kStreamFrames / c.frames;
        // With stopOnFailure false, a late packet's failed transfer does not end the stream before
        // all transfers are submitted.
        Stream capture(function, function.FindPipe(kCaptureEndpoint), kCaptureTransferFlags, c.bytes, kInFlight,
                       transfers, false);
        Stream playback(function, function.FindPipe(kPlaybackEndpoint), kPlaybackTransferFlags, c.bytes, kInFlight,
                        transfers, false);
        capture.Start();
        playback.Start();
        // Waits on the condition variable; nothing here drives the clock.
        ASSERT_TRUE(capture.WaitUntilIdle());
        ASSERT_TRUE(playback.WaitUntilIdle());
        for (Stream* stream : {&capture, &playback}) {
            const std::vector<Completion> completions = stream->Completions();
            ASSERT_EQ(completions.size(), transfers);
            // On the running clock a transfer can complete and be resubmitted before Start()
            // has submitted the last of the first ones, so the numbering the test gives them is
            // not the order they reached the bus; the bus order is what the frames show.
            ExpectContiguousCompletions(completions, c.frames);
            std::vector<ULONG> sequences;
            for (const Completion& completion : completions) {
                sequences.push_back(completion.sequence);
                if (!NT_SUCCESS(completion.status)) {
                    // A failed transfer reports 0 bytes.
                    EXPECT_EQ(completion.bytes, 0u);
                }
            }
            // The sorted numbers must be exactly 0 to transfers − 1: none lost and none doubled.
            std::sort(sequences.begin(), sequences.end());
            for (ULONG i = 0; i < transfers; ++i) EXPECT_EQ(sequences[i], i) << "each transfer completes once";
        }
        TearDown();
    }
}

TEST_F(IsoStreaming, ALostCapturePacketIsLeftOutAndTheRestCompacted) {
    const StreamCase& c = kStreamCases[0];
    Bring(c);
    TestFunction& function = m_harness->Function();
    PUSBD_PIPE_INFORMATION pipe = function.FindPipe(kCaptureEndpoint);
    std::vector<ULONGLONG> lost;
    ULONG packets = 0;
    m_harness->VirtualDevice().SetPacketFaults(
        [&](const sim::usb::PacketContext& packet) -> std::optional<sim::usb::PacketFault> {
            // Only capture packets are counted. 45 = 5 × 8 + 5, so with 8 packets a transfer it is
            // transfer 5, packet 4, counting from 0.
            if (packet.endpoint != kCaptureEndpoint || ++packets != 45) return std::nullopt;
            lost.push_back(packet.busInterval);  // the sixth transfer's fifth packet
            return sim::usb::PacketFault{USBD_STATUS_CRC, std::nullopt};
        });
    Stream stream(function, pipe, kCaptureTransferFlags, c.bytes, kInFlight, 40);
    stream.Start();
    RunClockUntilIdle(stream);

    const std::vector<Completion> completions = stream.Completions();
    ASSERT_EQ(completions.size(), 40u);
    const std::vector<std::vector<SeenPacket>> seen = function.SeenTransfers();
    std::vector<UCHAR> received;
    for (size_t i = 0; i < completions.size(); ++i) {
        EXPECT_EQ(completions[i].status, STATUS_SUCCESS) << "one bad packet does not fail the transfer";
        ULONG failed = 0;
        for (const SeenPacket& packet : seen[i]) failed += packet.status != USBD_STATUS_SUCCESS;
        // Only transfer 5 carries the bad packet.
        EXPECT_EQ(failed, i == 5 ? 1u : 0u) << "transfer " << i;
        received.insert(received.end(), completions[i].data.begin(), completions[i].data.end());
    }
    EXPECT_EQ(seen[5][4].status, USBD_STATUS_CRC);
    // The failed packet reports length 0, so compaction skips it.
    EXPECT_EQ(seen[5][4].length, 0u);
    ASSERT_EQ(lost.size(), 1u);
    // The rest of the data arrives contiguously: everything produced except the faulted packet's
    // bytes.
    EXPECT_EQ(received, m_behavior->DeliveredBytes(lost));
    EXPECT_EQ(m_harness->VirtualDevice().Counters(kCaptureEndpoint).errorPackets, 1u);
}

TEST_F(IsoStreaming, DisconnectIsReportedByEveryTransferInFlight) {
    for (const StreamCase& c : {kStreamCases[0], kStreamCases[3]}) {
        SCOPED_TRACE(c.what);
        Bring(c);
        TestFunction& function = m_harness->Function();
        PUSBD_PIPE_INFORMATION pipe = function.FindPipe(kCaptureEndpoint);
        // A total of 1000 keeps the stream resubmitting until the disconnect.
        Stream stream(function, pipe, kCaptureTransferFlags, c.bytes, kInFlight, 1000);
        stream.Start();
        for (ULONG frame = 0; frame < 20; ++frame) m_harness->Bus().AdvanceClock(1);
        m_harness->VirtualDevice().Disconnect();
        // The bus must finish every pending transfer before the stream is examined.
        ASSERT_TRUE(m_harness->Bus().WaitForCompletions(std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard)));
        ASSERT_TRUE(stream.WaitUntilIdle());

        const std::vector<Completion> completions = stream.Completions();
        // More than the first four completed, so resubmissions were running before the disconnect.
        ASSERT_GT(completions.size(), kInFlight);
        ExpectOrderedContiguousCompletions(completions, c.frames);
        size_t failures = 0;
        for (const Completion& completion : completions) {
            if (NT_SUCCESS(completion.status)) continue;
            ++failures;
            EXPECT_EQ(completion.bytes, 0u);
        }
        // At least one transfer sees the disconnect, and at most the four in flight, because the
        // first failure stops resubmission.
        EXPECT_GE(failures, 1u);
        EXPECT_LE(failures, kInFlight);
        // After the last callback the object can go at once: nothing of it is touched later.
        TearDown();
    }
}

// Transfers of the capture stream and single transfers that show the URB's layout.
TEST_F(IsoStreaming, TransferLayoutAndSubmissionRefusals) {
    Bring(kStreamCases[0]);  // high speed, 200-byte packets every microframe
    TestFunction& function = m_harness->Function();
    UCHAR buffer[2048] = {};
    const auto ignore = [](NTSTATUS, ULONG, ULONG, PVOID, ULONG) {};

    // Refused before anything is allocated: first with no capture stream, then with a stream but
    // no pipe.
    EXPECT_EQ(function.SubmitCaptureTransfer(buffer, 1600, ignore, nullptr), STATUS_INVALID_PARAMETER);
    function.SetCaptureStream(true, nullptr);
    EXPECT_EQ(function.SubmitCaptureTransfer(buffer, 1600, ignore, nullptr), STATUS_NOT_SUPPORTED);
    // The capture endpoint of alternate 2 has a maximum packet size of 0, which is refused before
    // any division by it.
    ASSERT_EQ(function.SelectAlternate(2, 2), STATUS_SUCCESS);
    PUSBD_PIPE_INFORMATION empty = function.FindPipe(kCaptureEndpoint);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(function.SubmitTransfer(empty, buffer, 1600, kCaptureTransferFlags, ignore, nullptr, 0),
              STATUS_INVALID_PARAMETER) << "zero-sized packets";
    ASSERT_EQ(function.SelectAlternate(2, 1), STATUS_SUCCESS);
    PUSBD_PIPE_INFORMATION capture = function.FindPipe(kCaptureEndpoint);
    function.SetCaptureStream(true, capture);
    // Failing the driver's tag makes the transfer-context allocation fail; the URB already built
    // is freed, and TearDown's pool check confirms it.
    sim::pool::FailAllocation(kDriverPoolTag);
    EXPECT_EQ(function.SubmitCaptureTransfer(buffer, 1600, ignore, nullptr), STATUS_INSUFFICIENT_RESOURCES)
        << "no transfer context";
    // URBs come from the client handle's tag, so this fails the URB allocation instead.
    sim::pool::FailAllocation(kClientHandleTag);
    EXPECT_EQ(function.SubmitCaptureTransfer(buffer, 1600, ignore, nullptr), STATUS_INSUFFICIENT_RESOURCES)
        << "no URB";
    sim::pool::ClearInjectedFailure();
    // 204801 bytes at 200 per packet need 1025 packets, rounded up to 1032, which is beyond the
    // high-speed limit.
    std::vector<UCHAR> large(1024 * 200 + 1);
    EXPECT_EQ(function.SubmitCaptureTransfer(large.data(), ULONG(large.size()), ignore, nullptr),
              STATUS_INVALID_PARAMETER)
        << "1032 packets: more than one high-speed URB carries";
    // No refused submission reached the device.
    EXPECT_EQ(m_harness->VirtualDevice().PendingTransfers(), 0u);

    struct Result {
        // Atomic because the callback runs on the bus thread while this thread polls it.
        std::atomic<int> calls{0};
        NTSTATUS status = STATUS_PENDING;
        ULONG bytes = 0;
        ULONG frames = 0;
    };
    const auto record = [](NTSTATUS status, ULONG bytes, ULONG, PVOID context, ULONG frames) {
        auto* result = static_cast<Result*>(context);
        result->status = status;
        result->bytes = bytes;
        result->frames = frames;
        ++result->calls;
    };
    // 1000 bytes need 5 packets, rounded to the 8 of a whole frame; their offsets run past the
    // buffer, which the bus refuses, and the refusal arrives through the callback.
    Result odd;
    // Accepted here; the bus's refusal comes later through the callback.
    ASSERT_EQ(function.SubmitCaptureTransfer(buffer, 1000, record, &odd), STATUS_SUCCESS);
    // An interrupt pipe gets a bulk-or-interrupt URB that allows short transfers.
    Result interrupt;
    ASSERT_EQ(function.SubmitTransfer(function.FindPipe(kInterruptIn), buffer, 8, USBD_TRANSFER_DIRECTION_IN, record,
                                      &interrupt, 0),
              STATUS_SUCCESS);
    // At most 64 frames, stopping once both callbacks have run.
    for (ULONG frame = 0; frame < 64 && (odd.calls == 0 || interrupt.calls == 0); ++frame) {
        m_harness->Bus().AdvanceClock(1);
    }
    ASSERT_TRUE(m_harness->Bus().WaitForCompletions(std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard)));
    EXPECT_EQ(odd.calls, 1);
    EXPECT_EQ(odd.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(odd.bytes, 0u);
    // Frames come from the packet count at submission: 8 packets are one frame even though the bus
    // refused them.
    EXPECT_EQ(odd.frames, 1u);
    std::vector<SeenPacket> packets;  // the isochronous one of the two transfers
    // The interrupt transfer shows no packets, so the non-empty list is the isochronous one.
    for (const std::vector<SeenPacket>& transfer : function.SeenTransfers()) {
        if (!transfer.empty()) packets = transfer;
    }
    ASSERT_EQ(packets.size(), 8u);
    for (ULONG k = 0; k < 8; ++k) EXPECT_EQ(packets[k].offset, k * 200);
    EXPECT_EQ(interrupt.calls, 1);
    EXPECT_EQ(interrupt.status, STATUS_SUCCESS);
    EXPECT_EQ(interrupt.bytes, 5u) << "short transfer accepted";
    // Non-isochronous transfers report 0 frames.
    EXPECT_EQ(interrupt.frames, 0u);
}

TEST_F(IsoStreaming, TheIrpPoolGrowsForMoreTransfersThanItWasFilledWith) {
    sim::usb::BusOptions options;
    options.clockRunning = false;
    m_behavior = std::make_shared<StreamBehavior>();
    m_harness = std::make_unique<UsbFunctionHarness>(StreamDevice(Speed::Full, 192, 1), m_behavior, options);
    // Initialize(2) leaves the pool with two IRPs, as the count after configuration shows.
    ASSERT_EQ(m_harness->Initialize(2), STATUS_SUCCESS);
    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list = m_harness->Function().CreateInterfaceList(&count);
    ASSERT_EQ(m_harness->Function().ConfigurationRequest(list, count), STATUS_SUCCESS);
    ExFreePool(list);
    ASSERT_EQ(m_harness->Function().SelectAlternate(2, 1), STATUS_SUCCESS);
    EXPECT_EQ(sim::io::LiveDriverAllocatedIrps(), 2u);

    // Five one-packet transfers, all submitted at once.
    Stream stream(m_harness->Function(), m_harness->Function().FindPipe(kCaptureEndpoint), kCaptureTransferFlags, 192,
                  5, 5);
    stream.Start();
    // With the clock paused all five are pending, so Take allocated three IRPs beyond the two in
    // the pool.
    EXPECT_EQ(m_harness->VirtualDevice().PendingTransfers(), 5u);
    EXPECT_EQ(sim::io::LiveDriverAllocatedIrps(), 5u);
    RunClockUntilIdle(stream);
    EXPECT_EQ(stream.Completions().size(), 5u);
    EXPECT_EQ(sim::io::LiveDriverAllocatedIrps(), 5u) << "the grown pool is kept";
}

}  // namespace
