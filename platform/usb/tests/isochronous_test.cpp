// Isochronous streaming on the frame clock at both speeds: packet counts and lengths, start
// frames, completion order and IRQL, late transfers, faults, abort and disconnect.
#include <atomic>
#include <future>
#include <thread>

#include "iso_test_client.h"
#include "sim/clock.h"
#include "sim/death_test.h"
#include "sim/pool_control.h"
#include "test_devices.h"

namespace {

using sim::usb::PacketContext;

// IN packets carry 100 + (interval % 7) bytes of the interval's low byte; OUT packets are
// recorded.
class Streamer : public sim::usb::DeviceBehavior {
public:
    // One entry per OUT packet the device took, in the order the bus delivered them; bytes is the
    // packet's maxBytes as passed to ConsumeOut.
    struct Received {
        ULONGLONG busInterval;
        ULONG bytes;
        UCHAR firstByte;
    };
    // For example, interval 10 gives 100 + 3 = 103 bytes; lengths cycle through 100..106, which
    // ExpectStreamed and the fault test use to predict each IN packet's Length.
    static ULONG InBytes(ULONGLONG busInterval) { return 100 + ULONG(busInterval % 7); }

    ULONG ProduceIn(const PacketContext& packet, UCHAR* data) override {
        // The packet's maxBytes caps the length, so a pipe with a smaller maximum packet size gets
        // shortened packets rather than an overrun.
        const ULONG bytes = std::min(InBytes(packet.busInterval), packet.maxBytes);
        // Every byte carries the interval's low byte, so a test can read any single byte of a
        // packet to tell which bus interval produced it.
        memset(data, int(packet.busInterval & 0xFF), bytes);
        return bytes;
    }
    void ConsumeOut(const PacketContext& packet, const UCHAR* data) override {
        std::lock_guard<std::mutex> guard(m_lock);
        // data is read only when maxBytes is non-zero, so an empty OUT packet is logged with a
        // first byte of 0 instead of reading past the packet.
        m_received.push_back({packet.busInterval, packet.maxBytes, packet.maxBytes ? data[0] : UCHAR(0)});
    }
    // Called once for each bus interval the device sees end, whether or not a packet was exchanged
    // in it; the time test checks this list is gapless.
    void IntervalEnded(const sim::usb::IntervalContext& interval) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_endedIntervals.push_back(interval.busInterval);
    }
    // Both accessors return copies under the lock, because the bus thread keeps appending while a
    // test inspects them.
    std::vector<Received> ReceivedPackets() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_received;
    }
    std::vector<ULONGLONG> EndedIntervals() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_endedIntervals;
    }

private:
    std::mutex m_lock;
    std::vector<Received> m_received;
    std::vector<ULONGLONG> m_endedIntervals;
};

// A device configured with the streaming interface on alternate setting 1.
struct StreamingSetup {
    // Members are initialised in declaration order: behavior before device (Plug takes it), device
    // before client (which needs its PDO), client before configuration; reordering the fields
    // would break this.
    StreamingSetup(sim::usb::Bus& bus, const sim::usb::DeviceSpec& spec, UCHAR interfaceNumber, ULONG pipes)
        : behavior(std::make_shared<Streamer>()),
          device(bus.Plug(spec, behavior)),
          client(bus.PhysicalDeviceObject(device)),
          configuration(client, device.Descriptors().configurations[0]) {
        EXPECT_EQ(configuration.status, STATUS_SUCCESS);
        // pipes must match the endpoint count of alternate setting 1, since it sizes both the URB
        // and the interface's pipe array that Pipe() later reads.
        select = client.NewUrb(USHORT(GET_SELECT_INTERFACE_REQUEST_SIZE(pipes)), URB_FUNCTION_SELECT_INTERFACE);
        select->UrbSelectInterface.ConfigurationHandle = configuration.Handle();
        select->UrbSelectInterface.Interface.Length = USHORT(GET_USBD_INTERFACE_SIZE(pipes));
        select->UrbSelectInterface.Interface.InterfaceNumber = interfaceNumber;
        select->UrbSelectInterface.Interface.AlternateSetting = 1;
        EXPECT_EQ(client.Submit(select), STATUS_SUCCESS);
    }
    // Pipe() returns references into this URB, so pipe information taken from it must not be used
    // once the setup is destroyed.
    ~StreamingSetup() { USBD_UrbFree(client.Handle(), select); }
    const USBD_PIPE_INFORMATION& Pipe(ULONG i) const { return select->UrbSelectInterface.Interface.Pipes[i]; }

    std::shared_ptr<Streamer> behavior;
    sim::usb::VirtualDevice& device;
    test::UsbTestClient client;
    test::SelectedConfiguration configuration;
    PURB select = nullptr;
};

struct StreamCase {
    const char* name;
    bool highSpeed;
    // The index into the selected interface's pipe array, which decides the direction, and with it
    // whether outBytes is used.
    ULONG pipe;            // index in alternate setting 1
    ULONG packets;         // per transfer
    ULONG framesPerTransfer;
    ULONG transfers;
    ULONG outBytes;        // OUT packet size
    // Spacing of consecutive packets in microframes; 8 means one packet per full-speed frame, and
    // packets x microframesPerPacket / 8 must equal framesPerTransfer.
    ULONG microframesPerPacket;
};

// Check: full speed 10 packets x 8 microframes = 10 frames; high speed IN 32 x 1 = 4 frames; high
// speed OUT 16 x 2 = 4 frames. outBytes 0 for the IN case because IN packets get the pipe's
// maximum size.
const StreamCase kStreamCases[] = {
    {"full speed OUT, one packet per frame", false, 0, 10, 10, 30, 48, 8},
    {"high speed IN, every microframe", true, 0, 32, 4, 75, 0, 1},
    {"high speed OUT, every second microframe", true, 1, 16, 4, 75, 64, 2},
};

sim::usb::DeviceSpec SpecFor(const StreamCase& c) {
    return c.highSpeed ? test::HighSpeedStreamingDevice() : test::FullSpeedAudioDevice();
}

// Shared checks for a fully streamed case: completions in submission order at DISPATCH_LEVEL,
// back-to-back start frames from firstFrame, and per-packet lengths and contents predicted from
// the bus interval each packet fell in.
void ExpectStreamed(const StreamCase& c, StreamingSetup& setup, test::IsoClient& iso, ULONG firstFrame) {
    const bool in = USB_ENDPOINT_DIRECTION_IN(setup.Pipe(c.pipe).EndpointAddress) != 0;
    std::vector<size_t> order = iso.CompletionOrder();
    ASSERT_EQ(order.size(), c.transfers) << c.name;
    for (size_t k = 0; k < c.transfers; ++k) {
        EXPECT_EQ(order[k], k) << c.name;
        test::IsoTransfer& transfer = iso.Transfer(k);
        EXPECT_EQ(transfer.returned, STATUS_PENDING) << c.name;
        EXPECT_EQ(transfer.status, STATUS_SUCCESS) << c.name;
        EXPECT_EQ(transfer.completionIrql, DISPATCH_LEVEL) << c.name;
        // Transfers follow one another without gaps: for the full-speed case, transfer 3 starts at
        // firstFrame + 30.
        EXPECT_EQ(transfer.Request().StartFrame, firstFrame + k * c.framesPerTransfer) << c.name;
        EXPECT_EQ(transfer.Request().ErrorCount, 0u) << c.name;
        for (ULONG p = 0; p < c.packets; ++p) {
            // Packet p's microframe from the transfer's start; e.g. high speed OUT, StartFrame
            // 100, p 5 gives 800 + 10 = 810.
            const ULONGLONG microframe =
                ULONGLONG(transfer.Request().StartFrame) * 8 + ULONGLONG(p) * c.microframesPerPacket;
            // At full speed a bus interval is a frame, so the microframe is divided back down:
            // StartFrame 100, p 5 at 8 microframes per packet gives 840 / 8 = 105.
            const ULONGLONG interval = c.highSpeed ? microframe : microframe / 8;
            EXPECT_EQ(transfer.Packet(p).Status, USBD_STATUS_SUCCESS) << c.name;
            const ULONG expected = in ? Streamer::InBytes(interval) : c.outBytes;
            // ASSERT rather than EXPECT, so a wrong length stops the case before the buffer offset
            // check below reads by it.
            ASSERT_EQ(transfer.Packet(p).Length, expected) << c.name << " packet " << p;
            if (in) {
                EXPECT_EQ(transfer.buffer[transfer.Packet(p).Offset], UCHAR(interval & 0xFF)) << c.name;
            }
        }
    }
    const sim::usb::EndpointCounters counters = setup.device.Counters(setup.Pipe(c.pipe).EndpointAddress);
    EXPECT_EQ(counters.packets, c.packets * c.transfers) << c.name;
    EXPECT_EQ(counters.transfers, c.transfers) << c.name;
    if (!in) {
        const std::vector<Streamer::Received> received = setup.behavior->ReceivedPackets();
        ASSERT_EQ(received.size(), size_t(c.packets) * c.transfers) << c.name;
        for (size_t i = 1; i < received.size(); ++i) {
            // The whole stream, across transfer boundaries, lands in evenly spaced intervals: 2
            // apart for the every-second-microframe case, 1 frame apart at full speed.
            EXPECT_EQ(received[i].busInterval - received[i - 1].busInterval, c.highSpeed ? c.microframesPerPacket : 1)
                << c.name;
            // The client fills each OUT packet with its index in the transfer, so the i-th packet
            // received across all transfers carries i % packets.
            EXPECT_EQ(received[i].firstByte, UCHAR(i % c.packets)) << c.name;
        }
    }
}

TEST(UsbIsochronous, StreamsOnAPausedClockFrameByFrame) {
    for (const StreamCase& c : kStreamCases) {
        sim::usb::BusOptions options;
        options.clockRunning = false;
        sim::usb::Bus bus(options);
        // The high-speed streaming interface is selected with two pipes, the full-speed one with a
        // single pipe.
        StreamingSetup setup(bus, SpecFor(c), 1, c.highSpeed ? 2 : 1);
        test::IsoClient iso(setup.client);
        // ASAP transfers on an idle stream start two frames ahead of the current frame.
        const ULONG firstFrame = bus.CurrentFrame() + 2;
        for (ULONG k = 0; k < c.transfers; ++k) iso.Submit(setup.Pipe(c.pipe), c.packets, c.outBytes);
        // Full speed: 2 + 30 x 10 = 302 frames; advancing 301 leaves only the last transfer in
        // flight.
        const ULONG frames = 2 + c.transfers * c.framesPerTransfer;
        bus.AdvanceClock(frames - 1);  // the last frame has not passed: one transfer still pending
        EXPECT_EQ(iso.CompletionOrder().size(), c.transfers - 1) << c.name;
        EXPECT_EQ(setup.device.PendingTransfers(), 1u) << c.name;
        bus.AdvanceClock(1);
        ExpectStreamed(c, setup, iso, firstFrame);
    }
}

// Device time: every bus interval ends for a device whose streaming interface is selected,
// whether or not packets go over the bus, and stops with the device's connection.
TEST(UsbIsochronous, DeviceTimeRunsEveryBusIntervalWhileAnInterfaceStreams) {
    struct TimeCase {
        sim::usb::DeviceSpec spec;
        ULONG pipes;
        ULONG intervalsPerFrame;
    };
    for (const TimeCase& c : {TimeCase{test::FullSpeedAudioDevice(), 1, 1}, TimeCase{test::HighSpeedStreamingDevice(), 2, 8}}) {
        sim::usb::BusOptions options;
        options.clockRunning = false;
        sim::usb::Bus bus(options);
        StreamingSetup setup(bus, c.spec, 1, c.pipes);
        // The device's first bus interval in device units: frames at full speed, microframes (8
        // per frame) at high speed.
        const ULONGLONG first = ULONGLONG(bus.CurrentFrame()) * c.intervalsPerFrame;
        bus.AdvanceClock(3);
        test::IsoClient iso(setup.client);
        iso.Submit(setup.Pipe(0), 8, 48);
        bus.AdvanceClock(10);  // the transfer's last frame at full speed is the tenth
        ASSERT_TRUE(iso.WaitForCompletions(1));
        const std::vector<ULONGLONG> ended = setup.behavior->EndedIntervals();
        // 3 frames before the submission plus 10 after are 13 frames, or 104 microframe intervals
        // at high speed, all counted from first with none missing.
        ASSERT_EQ(ended.size(), 13u * c.intervalsPerFrame);
        for (size_t i = 0; i < ended.size(); ++i) ASSERT_EQ(ended[i], first + i);
        setup.device.Disconnect();
        bus.AdvanceClock(2);
        // After Disconnect no further intervals end, so the count must not grow over the two extra
        // frames.
        EXPECT_EQ(setup.behavior->EndedIntervals().size(), ended.size());
    }
}

TEST(UsbIsochronous, StreamsInRealTime) {
    for (const StreamCase& c : kStreamCases) {
        sim::usb::Bus bus;
        StreamingSetup setup(bus, SpecFor(c), 1, c.highSpeed ? 2 : 1);
        test::IsoClient iso(setup.client);
        // Queued while the clock stands, so that no transfer can be late on a loaded machine.
        bus.PauseClock();
        const ULONG firstFrame = bus.CurrentFrame() + 2;
        for (ULONG k = 0; k < c.transfers; ++k) iso.Submit(setup.Pipe(c.pipe), c.packets, c.outBytes);
        bus.ResumeClock();
        ASSERT_TRUE(iso.WaitForCompletions(c.transfers)) << c.name;
        ExpectStreamed(c, setup, iso, firstFrame);
    }
}

// On virtual time nothing is late however loaded the host is, and each transfer completes at
// the virtual time its last interval ends: its frames after the first transfer's at the
// frame clock's rate, which is off the performance counter by the bus's offset.
TEST(UsbIsochronousVirtualTime, TransfersCompleteAtTheVirtualTimeTheirLastIntervalEnds) {
    for (const StreamCase& c : kStreamCases) {
        // Each case runs once with the frame clock matching the counter and once running 500 ppm
        // off it.
        for (LONG ppm : {0, 500}) {
            SCOPED_TRACE(ppm);
            sim::clock::VirtualClock clock;
            sim::usb::BusOptions options;
            options.frameClockOffsetPpm = ppm;
            sim::usb::Bus bus(options);
            StreamingSetup setup(bus, SpecFor(c), 1, c.highSpeed ? 2 : 1);
            test::IsoClient iso(setup.client);
            std::vector<LONGLONG> completedAt(c.transfers);
            // Stamps interrupt time inside the routine itself, so the time is taken on the bus
            // thread as the completion happens, not when the test notices it.
            iso.duringCompletion = [&](test::IsoTransfer& transfer) {
                completedAt[transfer.index] = LONGLONG(KeQueryInterruptTime());
            };
            const ULONG firstFrame = bus.CurrentFrame() + 2;
            for (ULONG k = 0; k < c.transfers; ++k) iso.Submit(setup.Pipe(c.pipe), c.packets, c.outBytes);
            const auto allCompleted = [&] { return iso.CompletionOrder().size() == c.transfers; };
            // Virtual time runs until every transfer has completed; the one-minute limit is in
            // virtual time.
            ASSERT_TRUE(sim::clock::RunUntil(allCompleted, std::chrono::minutes(1))) << c.name;
            ExpectStreamed(c, setup, iso, firstFrame);
            for (ULONG k = 1; k < c.transfers; ++k) {
                // A frame lasts 10^4 ticks of 100 ns x (1 + ppm / 10^6); completion times are
                // whole ticks.
                const double expected = double(k * c.framesPerTransfer) * 10000.0 * (1.0 + ppm * 1e-6);
                EXPECT_NEAR(double(completedAt[k] - completedAt[0]), expected, 1.0) << c.name << " transfer " << k;
            }
        }
    }
}

// A bus whose frame clock is off the performance counter by `ppm` delivers its frames at that
// rate: over ten virtual minutes, the frames a streaming device lived through and the frame
// number both follow the counter's ticks to the frame.
TEST(UsbIsochronousVirtualTime, FramesFollowThePerformanceCounterAtTheBusOffset) {
    // 600 seconds x 10^7 ticks per second = 6 x 10^9 ticks.
    constexpr LONGLONG kTicks = 10LL * 60 * 10000000;  // ten minutes of the 10 MHz counter
    for (LONG ppm : {-500, 0, 500}) {
        sim::clock::VirtualClock clock;
        sim::usb::BusOptions options;
        options.frameClockOffsetPpm = ppm;
        sim::usb::Bus bus(options);
        StreamingSetup setup(bus, test::FullSpeedAudioDevice(), 1, 1);
        LARGE_INTEGER frequency;
        const LONGLONG start = KeQueryPerformanceCounter(&frequency).QuadPart;
        const ULONG firstFrame = bus.CurrentFrame();
        // Baseline taken after setup, so intervals ended during plugging and selection are not
        // counted.
        const size_t firstIntervals = setup.behavior->EndedIntervals().size();
        sim::clock::SleepFor(std::chrono::minutes(10));
        ASSERT_EQ(frequency.QuadPart, 10000000);
        ASSERT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart - start, kTicks) << "the counter reads the clock";
        // A frame lasts 10^4 ticks x (1 + ppm / 10^6): +-500 ppm is 300 frames either way.
        const LONGLONG expected = kTicks * 1000000 / (10000 * (1000000 + LONGLONG(ppm)));
        EXPECT_NEAR(double(bus.CurrentFrame() - firstFrame), double(expected), 1.0) << ppm;
        EXPECT_NEAR(double(setup.behavior->EndedIntervals().size() - firstIntervals), double(expected), 1.0)
            << ppm << ": frames the device lived through";
    }
}

TEST(UsbIsochronous, LateTransfersLoseTheirPassedPackets) {
    sim::usb::BusOptions options;
    options.clockRunning = false;
    sim::usb::Bus bus(options);
    StreamingSetup setup(bus, test::FullSpeedAudioDevice(), 1, 1);
    test::IsoClient iso(setup.client);
    const ULONG first = bus.CurrentFrame() + 2;
    iso.Submit(setup.Pipe(0), 8, 48);
    // First transfer covers first..first+7; the clock is now at first+11, and the next ASAP
    // transfer continues the stream at first+8, so its packets for first+8..first+11 are late.
    bus.AdvanceClock(2 + 8 + 3);  // the stream is three frames behind, and one more within the lead
    iso.Submit(setup.Pipe(0), 8, 48);
    // 13 more frames put the clock at first+24, past all of the third transfer's frames
    // first+16..first+23.
    bus.AdvanceClock(13);         // and now behind all of the next transfer
    iso.Submit(setup.Pipe(0), 8, 48);
    ASSERT_TRUE(iso.WaitForCompletions(3));
    test::IsoTransfer& partly = iso.Transfer(1);
    EXPECT_EQ(partly.Request().StartFrame, first + 8);
    EXPECT_EQ(partly.status, STATUS_SUCCESS);
    EXPECT_EQ(partly.urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    // Late packets count as errors, yet with four on time the transfer and URB still report
    // success.
    EXPECT_EQ(partly.Request().ErrorCount, 4u);
    for (ULONG p = 0; p < 8; ++p) {
        EXPECT_EQ(partly.Packet(p).Status, p < 4 ? USBD_STATUS_ISO_NA_LATE_USBPORT : USBD_STATUS_SUCCESS) << p;
        EXPECT_EQ(partly.Packet(p).Length, p < 4 ? 0u : 48u) << p;
    }
    test::IsoTransfer& wholly = iso.Transfer(2);
    EXPECT_EQ(wholly.Request().StartFrame, first + 16);
    // With every packet late the whole transfer fails: STATUS_UNSUCCESSFUL and the
    // isoch-request-failed URB status.
    EXPECT_EQ(wholly.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(wholly.urb->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(wholly.Request().ErrorCount, 8u);
    // 4 late packets from the second transfer plus 8 from the third; the device received the first
    // transfer's 8 and the second's last 4.
    EXPECT_EQ(setup.device.Counters(0x01).latePackets, 12u);
    EXPECT_EQ(setup.behavior->ReceivedPackets().size(), 8u + 4u);
}

// A slow host: completions arrive a latency after their last frame, or all at once after a
// stall, still in submission order and at DISPATCH_LEVEL.
TEST(UsbIsochronous, CompletionsCanBeLateAndStalledButStayInOrder) {
    sim::usb::BusOptions options;
    options.clockRunning = false;
    // 16 microframes are two full-speed frames of delay between a transfer's last frame and its
    // completion.
    options.completionLatencyMicroframes = 16;
    sim::usb::Bus bus(options);
    StreamingSetup setup(bus, test::FullSpeedAudioDevice(), 1, 1);
    test::IsoClient iso(setup.client);
    iso.Submit(setup.Pipe(0), 4, 48);  // frames +2 .. +5
    // The transfer's last frame (+5) has ended, but completion is due two frames later, after
    // frame 8.
    bus.AdvanceClock(6);
    EXPECT_TRUE(iso.CompletionOrder().empty()) << "two frames of latency";
    bus.AdvanceClock(2);
    ASSERT_TRUE(iso.WaitForCompletions(1));
    // Completions held by the stall are released together once 20 frames have passed, as the next
    // two advances show.
    bus.StallCompletions(20);
    // These three 4-frame transfers all finish their frames inside the 20-frame stall, so their
    // completions queue up behind it.
    for (int k = 0; k < 3; ++k) iso.Submit(setup.Pipe(0), 4, 48);
    bus.AdvanceClock(19);
    EXPECT_EQ(iso.CompletionOrder().size(), 1u) << "the host is stalled";
    bus.AdvanceClock(1);
    ASSERT_TRUE(iso.WaitForCompletions(4));
    EXPECT_EQ(iso.CompletionOrder(), (std::vector<size_t>{0, 1, 2, 3}));
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(iso.Transfer(k).completionIrql, DISPATCH_LEVEL);
}

TEST(UsbIsochronous, ExplicitStartFramesWithinAndOutsideTheRange) {
    sim::usb::BusOptions options;
    options.clockRunning = false;
    sim::usb::Bus bus(options);
    StreamingSetup setup(bus, test::FullSpeedAudioDevice(), 1, 1);
    test::IsoClient iso(setup.client);
    const ULONG now = bus.CurrentFrame();
    // Flags 0 asks for the given StartFrame; one a full USBD_ISO_START_FRAME_RANGE ahead is
    // refused at submission, with a bad-start-frame URB status.
    test::IsoTransfer& far = iso.Submit(setup.Pipe(0), 4, 48, 0, now + USBD_ISO_START_FRAME_RANGE);
    EXPECT_EQ(far.returned, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(far.urb->UrbHeader.Status, USBD_STATUS_BAD_START_FRAME);
    // Frames now-2..now+1: two have passed and frame now is inside the lead, so only now+1 is
    // sent, giving ErrorCount 3.
    test::IsoTransfer& past = iso.Submit(setup.Pipe(0), 4, 48, 0, now - 2);
    // Frames now+5..now+8 are all ahead, and the 10-frame advance covers them.
    test::IsoTransfer& ahead = iso.Submit(setup.Pipe(0), 4, 48, 0, now + 5);
    bus.AdvanceClock(10);
    ASSERT_TRUE(iso.WaitForCompletions(3));
    EXPECT_EQ(past.Request().StartFrame, now - 2);
    // Frames now-2 and now-1 had passed; frame now begins within the full-speed lead.
    EXPECT_EQ(past.Request().ErrorCount, 3u);
    EXPECT_EQ(ahead.Request().StartFrame, now + 5);
    EXPECT_EQ(ahead.Request().ErrorCount, 0u);
}

TEST(UsbIsochronous, PacketFaultsFailOrShortenSinglePackets) {
    sim::usb::BusOptions options;
    options.clockRunning = false;
    sim::usb::Bus bus(options);
    StreamingSetup setup(bus, test::HighSpeedStreamingDevice(), 1, 2);
    // Faults by microframe within a frame: microframe 3 fails with a CRC error, microframe 5
    // succeeds but is shortened to 10 bytes.
    setup.device.SetPacketFaults([](const PacketContext& packet) -> std::optional<sim::usb::PacketFault> {
        if (packet.busInterval % 8 == 3) return sim::usb::PacketFault{USBD_STATUS_CRC, std::nullopt};
        if (packet.busInterval % 8 == 5) return sim::usb::PacketFault{USBD_STATUS_SUCCESS, 10};
        return std::nullopt;
    });
    test::IsoClient iso(setup.client);
    // 16 IN packets, one per microframe, span two frames; packetBytes is 0 because IN packets are
    // sized by the pipe.
    test::IsoTransfer& transfer = iso.Submit(setup.Pipe(0), 16, 0);
    // Two frames of lead plus the transfer's two frames.
    bus.AdvanceClock(4);
    ASSERT_TRUE(iso.WaitForCompletions(1));
    EXPECT_EQ(transfer.status, STATUS_SUCCESS);
    // One CRC packet in each of the two frames, at p 3 and p 11; shortened packets are not
    // counted.
    EXPECT_EQ(transfer.Request().ErrorCount, 2u);
    for (ULONG p = 0; p < 16; ++p) {
        // StartFrame x 8 is a multiple of 8, so interval % 8 equals p % 8 and the faults land at
        // the packet indices checked below.
        const ULONGLONG interval = ULONGLONG(transfer.Request().StartFrame) * 8 + p;
        const USBD_STATUS status = transfer.Packet(p).Status;
        if (p % 8 == 3) {
            EXPECT_EQ(status, USBD_STATUS_CRC);
            EXPECT_EQ(transfer.Packet(p).Length, 0u);
        } else {
            EXPECT_EQ(status, USBD_STATUS_SUCCESS);
            EXPECT_EQ(transfer.Packet(p).Length, p % 8 == 5 ? 10u : Streamer::InBytes(interval)) << p;
        }
    }
    // Only the CRC packets count as error packets on the IN endpoint; the shortened ones do not.
    EXPECT_EQ(setup.device.Counters(0x83).errorPackets, 2u);
}

TEST(UsbIsochronous, AbortCompletesPendingTransfersInOrderBeforeItself) {
    sim::usb::BusOptions options;
    options.clockRunning = false;
    sim::usb::Bus bus(options);
    StreamingSetup setup(bus, test::FullSpeedAudioDevice(), 1, 1);
    test::IsoClient iso(setup.client);
    for (int k = 0; k < 3; ++k) iso.Submit(setup.Pipe(0), 8, 48);
    // The first transfer starts at +2, so after 5 frames its packets 0..2 have gone out.
    bus.AdvanceClock(2 + 3);  // three packets of the first transfer went out
    // ABORT_PIPE returns only after every pending transfer has completed, so their completions are
    // already recorded here without waiting.
    EXPECT_EQ(setup.client.PipeRequest(URB_FUNCTION_ABORT_PIPE, setup.Pipe(0).PipeHandle), STATUS_SUCCESS);
    EXPECT_EQ(iso.CompletionOrder(), (std::vector<size_t>{0, 1, 2}));
    for (size_t k = 0; k < 3; ++k) {
        test::IsoTransfer& transfer = iso.Transfer(k);
        EXPECT_EQ(transfer.status, STATUS_CANCELLED);
        EXPECT_EQ(transfer.urb->UrbHeader.Status, USBD_STATUS_CANCELED);
        for (ULONG p = 0; p < 8; ++p) {
            // Only the first transfer's first three packets keep a success status; every other
            // packet reads as cancelled.
            const bool sent = k == 0 && p < 3;
            EXPECT_EQ(transfer.Packet(p).Status, sent ? USBD_STATUS_SUCCESS : USBD_STATUS_CANCELED);
        }
    }
    EXPECT_EQ(setup.device.PendingTransfers(), 0u);
    // The stream starts over: the next transfer is scheduled from the current frame.
    const ULONG now = bus.CurrentFrame();
    test::IsoTransfer& next = iso.Submit(setup.Pipe(0), 8, 48);
    // After the abort, ASAP scheduling starts fresh two frames ahead instead of continuing the
    // aborted stream's frames.
    EXPECT_EQ(next.Request().StartFrame, now + 2);
    EXPECT_EQ(setup.client.PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, setup.Pipe(0).PipeHandle),
              STATUS_UNSUCCESSFUL);  // busy: a transfer is pending
    // 10 frames cover +2..+9, the new transfer's eight frames, leaving the pipe idle for the
    // reset.
    bus.AdvanceClock(10);
    EXPECT_EQ(setup.client.PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, setup.Pipe(0).PipeHandle),
              STATUS_SUCCESS);
    // The reset's clear-stall ends up on the bus as the standard CLEAR_FEATURE(ENDPOINT_HALT)
    // request addressed to endpoint 0x01.
    EXPECT_EQ(setup.device.ControlLog().back(), (sim::usb::SetupPacket{0x02, 1, 0, 0x01, 0}));
}

// The client owns a transfer until its completion routine returns: an interface change waits
// for the routine, since the pipes it may still read go with the old setting.
TEST(UsbIsochronous, AnInterfaceChangeWaitsForTheCompletionRoutinesOfItsTransfers) {
    sim::usb::BusOptions options;
    options.clockRunning = false;
    sim::usb::Bus bus(options);
    StreamingSetup setup(bus, test::FullSpeedAudioDevice(), 1, 1);
    test::IsoClient iso(setup.client);
    std::promise<void> entered;
    std::promise<void> leave;
    // A shared future so the routine can wait on it while the test thread keeps the promise to
    // release it.
    std::shared_future<void> mayLeave = leave.get_future().share();
    std::atomic<bool> routineReturned{false};
    // Blocks the bus thread inside the completion routine until the test releases it, holding the
    // transfer in the client's hands.
    iso.duringCompletion = [&](test::IsoTransfer&) {
        entered.set_value();
        mayLeave.wait();
        routineReturned = true;
    };
    iso.Submit(setup.Pipe(0), 2, 48);
    // Past both packets; the clock waits for the bus thread, which waits in the routine.
    std::thread clock([&] { bus.AdvanceClock(8); });
    ASSERT_EQ(entered.get_future().wait_for(test::kHangGuard), std::future_status::ready);
    std::atomic<bool> changed{false};
    NTSTATUS status = STATUS_PENDING;
    // Re-selecting the same interface on a third thread; it is expected to block until the routine
    // returns.
    std::thread change([&] {
        status = setup.client.Submit(setup.select);
        changed = true;
    });
    // However long the routine takes, the change does not happen under it.
    for (int poll = 0; poll < 20 && !changed; ++poll) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(changed.load()) << "the interface changed while a completion routine ran";
    // Releasing the routine lets the bus thread return from it, after which both the change and
    // the clock advance can finish and be joined.
    leave.set_value();
    change.join();
    clock.join();
    EXPECT_TRUE(routineReturned.load());
    EXPECT_EQ(status, STATUS_SUCCESS);
}

TEST(UsbIsochronous, DisconnectFailsPendingAndLaterTransfersAsGone) {
    sim::usb::BusOptions options;
    options.clockRunning = false;
    sim::usb::Bus bus(options);
    StreamingSetup setup(bus, test::HighSpeedStreamingDevice(), 1, 2);
    test::IsoClient iso(setup.client);
    // Pipe 0 is IN and pipe 1 OUT with 64-byte packets, so both directions are pending when the
    // device goes away.
    iso.Submit(setup.Pipe(0), 8, 0);
    iso.Submit(setup.Pipe(1), 8, 64);
    // The clock never advanced, so both transfers are still wholly pending and fail with
    // device-gone status on every packet.
    setup.device.Disconnect();
    ASSERT_TRUE(iso.WaitForCompletions(2));
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(iso.Transfer(k).status, STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(iso.Transfer(k).urb->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
        EXPECT_EQ(iso.Transfer(k).Packet(0).Status, USBD_STATUS_DEVICE_GONE);
    }
    // Submissions after the disconnect are refused synchronously instead of pending.
    test::IsoTransfer& after = iso.Submit(setup.Pipe(0), 8, 0);
    EXPECT_EQ(after.returned, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(after.urb->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
}

struct RefusedCase {
    const char* why;
    ULONG packets;
    bool badHandle;
};

TEST(UsbIsochronous, RequestsTheStackRefusesAreCompletedAtOnce) {
    // 12 microframe packets are one and a half frames; 1032 packets exceed a high-speed URB's
    // limit; the last case keeps a valid count with a handle no selection returned.
    const RefusedCase cases[] = {
        {"high speed packet count not a whole number of frames", 12, false},
        {"more packets than a high speed URB may carry", 1032, false},
        {"stale pipe handle", 8, true},
    };
    sim::usb::BusOptions options;
    options.clockRunning = false;
    sim::usb::Bus bus(options);
    StreamingSetup setup(bus, test::HighSpeedStreamingDevice(), 1, 2);
    test::IsoClient iso(setup.client);
    for (const RefusedCase& c : cases) {
        USBD_PIPE_INFORMATION pipe = setup.Pipe(0);
        // Only the handle is replaced; direction and packet size still come from the real pipe 0.
        if (c.badHandle) pipe.PipeHandle = reinterpret_cast<PVOID>(0x77);
        test::IsoTransfer& transfer = iso.Submit(pipe, c.packets, 0);
        EXPECT_EQ(transfer.returned, STATUS_INVALID_PARAMETER) << c.why;
        // Only a non-success URB status is required; the exact code may differ per refusal.
        EXPECT_NE(transfer.urb->UrbHeader.Status, USBD_STATUS_SUCCESS) << c.why;
    }
    // None of the refused requests reached the device.
    EXPECT_EQ(setup.device.PendingTransfers(), 0u);
}

// The controller accesses a transfer buffer at any moment: pool memory must be non-paged (or
// locked through its MDL) and hold the whole transfer.
TEST(UsbIsochronousDeathTest, TransferBuffersMustBeNonPagedPoolThatHoldsTheTransfer) {
    struct BufferCase {
        POOL_TYPE type;
        ULONG allocated;
        const char* message;
    };
    // A paged-pool buffer of the full 8 x 48 = 384 bytes, and a non-paged one a single byte short
    // of the length the URB declares.
    for (const BufferCase& c : {BufferCase{PagedPool, 8 * 48, "in paged pool"},
                                BufferCase{NonPagedPoolNx, 8 * 48 - 1, "runs past the end of its pool block"}}) {
        // The whole bus, device and submission run inside the death-test block, so the expected
        // bugcheck ends only that run, and the message text must match the case's reason.
        EXPECT_BUGCHECK(
            {
                sim::usb::BusOptions options;
                options.clockRunning = false;
                sim::usb::Bus bus(options);
                StreamingSetup setup(bus, test::FullSpeedAudioDevice(), 1, 1);
                PURB urb = nullptr;
                USBD_IsochUrbAllocate(setup.client.Handle(), 8, &urb);
                _URB_ISOCH_TRANSFER& request = urb->UrbIsochronousTransfer;
                request.Hdr.Length = USHORT(GET_ISO_URB_SIZE(8));
                request.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
                request.PipeHandle = setup.Pipe(0).PipeHandle;
                request.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
                request.TransferBuffer = ExAllocatePoolWithTag(c.type, c.allocated, sim::pool::Tag("Xfer"));
                request.TransferBufferLength = 8 * 48;
                request.NumberOfPackets = 8;
                for (ULONG k = 0; k < 8; ++k) request.IsoPacket[k].Offset = k * 48;
                setup.client.Submit(urb);
            },
            "0x000000C4", c.message);
    }
}

}  // namespace
