// ASIO streaming through the private channel on catalogue devices and the virtual clock: the
// rings each prepare builds, the requests' states and statuses, the position and the
// resynchronisation, the reset flag, a rate change and a client that dies while it streams.
#include <chrono>

#include "base/driver_settings.h"
#include "sim/pool_control.h"
#include "sim/user_event.h"
#include "streaming_fixture.h"

namespace channeltest {
namespace {

using namespace std::chrono_literals;

constexpr ULONG kRate = 48000;
// A virtual 10 s limit on waits that normally end within milliseconds of stream time.
constexpr auto kHangGuard = 10s;  // of the virtual clock: only catches a stream that stalls

using AsioStreaming = StreamingTest;

// The request is returned as raw bytes so that a test can truncate it or send it whole.
Bytes PrepareBytes(const ASIO_PREPARE_REQUEST& request) {
    Bytes bytes(sizeof request);
    memcpy(bytes.data(), &request, sizeof request);
    return bytes;
}

// Opened, acquired, at 48 kHz and integer samples.
std::unique_ptr<SimulatedAsioClient> AcquiredClient(std::unique_ptr<SimulatedAsioClient> client) {
    // These are EXPECTs because a gtest ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(client->Control(IOCTL_ASIO_SET_SAMPLE_RATE, Value(kRate)).status, STATUS_SUCCESS);
    EXPECT_EQ(client->Acquire(), STATUS_SUCCESS);
    return client;
}

TEST_F(AsioStreaming, EachPrepareBuildsItsRingsAndPrimesPlaybackOnlyWhenCapturePacesIt) {
    struct Case {
        const char* what;
        const char* profile;
        ClientSetup setup;
        ULONG prefillOverride;
        ULONG captureFrames;  // 0: no capture ring
        ULONG playbackFrames;
        ULONG primedFrames;
    };
    // In these rows the capture ring is three times the larger of B and 48 frames: 192 for B = 64,
    // 144 for B = 16, 768 for B = 256. With capture, the playback ring is 48 frames longer and
    // primed with B + 24 frames, giving 88 and 40.
    const Case cases[] = {
        {"playback only, B = 64", "hs-async-dac-2.0", {64, false, true}, 0, 0, 192, 0},
        {"duplex device, playback only", "hs-implicit-data-2.0", {64, false, true}, 0, 0, 192, 0},
        {"both rings, B = 64", "hs-implicit-data-2.0", {64, true, true}, 0, 192, 240, 88},
        {"both rings, a buffer below a millisecond", "hs-implicit-data-2.0", {16, true, true}, 0, 144, 192, 40},
        {"capture only", "hs-multichannel-2.0", {256, true, false}, 0, 768, 0, 0},
        {"the prefill override fills the ring", "hs-implicit-data-2.0", {64, true, true}, 1000, 192, 240, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::pnp::DeviceNode& node = StartDevice(c.profile);
        auto client = AcquiredClient(NewClient(node));
        // The prefill is 0 in every row but the last. There, 1000 frames exceed the 240-frame
        // playback ring, and the row expects the ring full.
        EXPECT_EQ(client->Control(IOCTL_ASIO_SET_FIFO_PREFILL, Value(c.prefillOverride)).status, STATUS_SUCCESS);
        ASSERT_EQ(client->Prepare(c.setup), STATUS_SUCCESS);
        // Each ring is one mapping in the client's process.
        EXPECT_EQ(client->Process().Mappings(), (c.captureFrames != 0 ? 1u : 0u) + (c.playbackFrames != 0 ? 1u : 0u));
        if (UserRing* capture = client->CaptureRing()) {
            const SharedFifoHeader& header = capture->Header();
            EXPECT_EQ(header.size, c.captureFrames * header.bytesPerFrame);
            EXPECT_EQ(capture->Fill(), 0u);
        } else {
            EXPECT_EQ(c.captureFrames, 0u);
        }
        if (UserRing* playback = client->PlaybackRing()) {
            const SharedFifoHeader& header = playback->Header();
            EXPECT_EQ(header.size, c.playbackFrames * header.bytesPerFrame);
            EXPECT_EQ(playback->Fill(), c.primedFrames * header.bytesPerFrame);
            // A full ring wraps its write offset: 240 of 240 frames gives offset 0, the same as
            // the read offset.
            EXPECT_EQ(header.writeOffset, c.primedFrames * header.bytesPerFrame % header.size);
            EXPECT_EQ(header.readOffset, 0u);
        } else {
            EXPECT_EQ(c.playbackFrames, 0u);
        }
        // Each case ends unprepared and released, and the unmapping is checked on the way.
        EXPECT_EQ(client->Control(IOCTL_ASIO_UNPREPARE).status, STATUS_SUCCESS);
        EXPECT_EQ(client->Process().Mappings(), 0u) << "unprepare unmaps";
        EXPECT_EQ(client->Control(IOCTL_ASIO_RELEASE).status, STATUS_SUCCESS);
    }
}

TEST_F(AsioStreaming, PrepareChecksItsRequestInOrderAndLeavesNothingBehindAFailure) {
    sim::pnp::DeviceNode& dac = StartDevice("hs-async-dac-2.0");
    sim::pnp::DeviceNode& dsd = StartDevice("hs-dsd-dac-2.0");
    auto client = AcquiredClient(NewClient(dac));
    auto dsdClient = AcquiredClient(NewClient(dsd));
    // With an ASIO client holding the device, even a format change to integer is refused.
    ASSERT_EQ(client->Control(IOCTL_ASIO_SET_WAVE_FORMAT, Value(BRK7_SAMPLE_TYPE_INTEGER)).status, STATUS_DEVICE_BUSY)
        << "no format change under an ASIO client";
    HANDLE event;
    HANDLE waitOnly;
    {
        sim::user::ProcessScope scope(client->Process());
        event = sim::user::CreateEvent(true, false);
        // The duplicate may only wait on the event, which the "a handle that may only wait" row
        // expects to be refused with access denied.
        ASSERT_EQ(sim::user::DuplicateHandle(event, SYNCHRONIZE, &waitOnly), STATUS_SUCCESS);
    }
    const ULONGLONG fileHandle = 4;  // the client's first handle: its file
    struct Case {
        const char* what;
        SimulatedAsioClient* client;
        ASIO_PREPARE_REQUEST request;
        NTSTATUS expected;
    };
    const ULONGLONG good = ULONG_PTR(event);
    // Each row is the valid request with one thing wrong. The "no buffer" row also asks for
    // capture on a playback-only device, yet expects an invalid parameter, so the buffer size is
    // checked before the direction.
    const Case cases[] = {
        {"no buffer", client.get(), {0, 1, 1, 100, 0, 1, good}, STATUS_INVALID_PARAMETER},
        {"capture on a device without", client.get(), {64, 1, 0, 100, 0, 1, good}, STATUS_INVALID_DEVICE_REQUEST},
        {"no direction at all", client.get(), {64, 0, 0, 100, 0, 1, good}, STATUS_INVALID_PARAMETER},
        {"DSD on a PCM device", client.get(), {64, 0, 1, 100, 1, 1, good}, STATUS_INVALID_DEVICE_REQUEST},
        {"an unknown sample type", client.get(), {64, 0, 1, 100, 0, 2, good}, STATUS_INVALID_DEVICE_REQUEST},
        {"DSD as float", dsdClient.get(), {64, 0, 1, 100, 1, 3, good}, STATUS_INVALID_DEVICE_REQUEST},
        {"a handle the process does not have", client.get(), {64, 0, 1, 100, 0, 1, 0x7FF0}, STATUS_INVALID_HANDLE},
        {"a kernel handle", client.get(), {64, 0, 1, 100, 0, 1, 0x80000004}, STATUS_INVALID_HANDLE},
        {"the file's handle", client.get(), {64, 0, 1, 100, 0, 1, fileHandle}, STATUS_OBJECT_TYPE_MISMATCH},
        {"a handle that may only wait", client.get(), {64, 0, 1, 100, 0, 1, ULONG_PTR(waitOnly)}, STATUS_ACCESS_DENIED},
        {"a buffer no ring can hold", client.get(), {0x40000000, 0, 1, 100, 0, 1, good}, STATUS_INSUFFICIENT_RESOURCES},
    };
    // These baselines let the loop show that failed prepares keep no event reference and no ring.
    const ULONG eventsBefore = sim::user::LiveEventObjects();
    const sim::pool::Usage poolBefore = sim::pool::Outstanding();
    for (const Case& c : cases) {
        // A 16-byte output is the smallest a prepare accepts; 15 bytes are too small, as checked
        // further down.
        const Reply reply = c.client->Control(IOCTL_ASIO_PREPARE, PrepareBytes(c.request), 16);
        EXPECT_EQ(reply.status, c.expected) << c.what;
        EXPECT_EQ(reply.information, 0u) << c.what;
        EXPECT_EQ(c.client->Process().Mappings(), 0u) << c.what;
        // A failed prepare leaves the handle acquired, so START still refuses it as not prepared.
        EXPECT_EQ(c.client->Control(IOCTL_ASIO_START).status, STATUS_UNSUCCESSFUL) << c.what << ": still acquired";
    }
    EXPECT_EQ(sim::user::LiveEventObjects(), eventsBefore) << "no reference left behind";
    EXPECT_EQ(sim::pool::Outstanding().blocks, poolBefore.blocks) << "no ring left behind";

    const ASIO_PREPARE_REQUEST valid = {64, 0, 1, 250, 0, 1, good};
    Bytes shortInput = PrepareBytes(valid);
    // One byte short of a whole request is an invalid parameter.
    shortInput.pop_back();
    EXPECT_EQ(client->Control(IOCTL_ASIO_PREPARE, shortInput, 16).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client->Control(IOCTL_ASIO_PREPARE, PrepareBytes(valid), 15).status, STATUS_BUFFER_TOO_SMALL);
    // The reply fills the whole output, so nothing of the request or of the system buffer comes
    // back in the bytes beyond the two addresses.
    const Reply prepared = client->Control(IOCTL_ASIO_PREPARE, PrepareBytes(valid), 40);
    ASSERT_EQ(prepared.status, STATUS_SUCCESS);
    EXPECT_EQ(prepared.information, 40u);
    // The 24 bytes after the 16-byte reply must all be zero.
    EXPECT_EQ(Bytes(prepared.bytes.begin() + 16, prepared.bytes.end()), Bytes(24, 0));
    ASIO_PREPARE_REPLY rings;
    memcpy(&rings, prepared.bytes.data(), sizeof rings);
    EXPECT_EQ(rings.captureFifo, 0u);
    EXPECT_NE(rings.playbackFifo, 0u);
    // A second prepare on a prepared handle is refused without touching its rings.
    EXPECT_EQ(client->Control(IOCTL_ASIO_PREPARE, PrepareBytes(valid), 16).status, STATUS_UNSUCCESSFUL)
        << "prepared already";
    EXPECT_EQ(client->Control(IOCTL_ASIO_UNPREPARE).status, STATUS_SUCCESS);
    {
        // Both handles belong to the client's process, so they are closed there.
        sim::user::ProcessScope scope(client->Process());
        sim::user::CloseHandle(waitOnly);
        sim::user::CloseHandle(event);
    }
}

TEST_F(AsioStreaming, FloatSamplesNeedTheDriverWideFloatFormat) {
    sim::pnp::DeviceNode& node = StartDevice("hs-async-dac-2.0");
    auto client = NewClient(node);
    ASSERT_EQ(client->Control(IOCTL_ASIO_SET_WAVE_FORMAT, Value(BRK7_SAMPLE_TYPE_INTEGER)).status, STATUS_SUCCESS);
    ASSERT_EQ(client->Control(IOCTL_ASIO_SET_SAMPLE_RATE, Value(kRate)).status, STATUS_SUCCESS);
    ASSERT_EQ(client->Acquire(), STATUS_SUCCESS);
    // With integer samples chosen driver-wide, a float prepare finds no match and maps no ring.
    EXPECT_EQ(client->Prepare({64, false, true, BRK7_SAMPLE_TYPE_FLOAT}), STATUS_NO_MATCH);
    EXPECT_EQ(client->Process().Mappings(), 0u);
}

TEST_F(AsioStreaming, StartStopAndTheRunningRequestsFollowTheHandlesState) {
    sim::pnp::DeviceNode& node = StartDevice("hs-implicit-data-2.0");
    auto client = AcquiredClient(NewClient(node));
    EXPECT_EQ(client->Start(), STATUS_UNSUCCESSFUL) << "start while only acquired";
    ASSERT_EQ(client->Prepare({64, true, true}), STATUS_SUCCESS);
    EXPECT_EQ(client->Control(IOCTL_ASIO_FIFO_READY).status, STATUS_UNSUCCESSFUL) << "not running";
    ASSERT_EQ(client->Start(), STATUS_SUCCESS);
    // Starting switched the capture interface away from alternate 0.
    EXPECT_NE(Adapter(node).UsbAudio().GetCurrentAlternate(kCaptureDirection), 0u);
    // A position needs 4 bytes of output.
    EXPECT_EQ(client->Control(IOCTL_ASIO_GET_POSITION, {}, 3).status, STATUS_INVALID_PARAMETER)
        << "a short position output is an invalid parameter";
    const Reply position = client->Control(IOCTL_ASIO_GET_POSITION, {}, 4);
    EXPECT_EQ(position.status, STATUS_SUCCESS);
    // The position counts from the first buffer notification, and there has been none yet.
    EXPECT_EQ(ValueAt(position.bytes, 0), 0u) << "no buffer notification yet";
    EXPECT_EQ(client->Control(IOCTL_ASIO_SET_CLIENT_POSITION, Value(7)).status, STATUS_SUCCESS);
    // A running handle must be stopped before it can be unprepared.
    EXPECT_EQ(client->Control(IOCTL_ASIO_UNPREPARE).status, STATUS_UNSUCCESSFUL) << "running";
    EXPECT_EQ(client->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(Adapter(node).UsbAudio().GetCurrentAlternate(kCaptureDirection), 0u) << "the directions stopped";
    // A second stop finds the handle only prepared.
    EXPECT_EQ(client->Stop(), STATUS_UNSUCCESSFUL) << "stopped already";
    EXPECT_EQ(client->Control(IOCTL_ASIO_UNPREPARE).status, STATUS_SUCCESS);
}

// Capture-only, so that nothing balances the capture ring's adjust against another ring: what
// the engine stored or could not store (fill plus adjust, the client reads nothing) grows by
// each delivery and by a skip.
TEST_F(AsioStreaming, TheClientPositionSchedulesASkipOnlyWhenTheClientIsBehind) {
    sim::pnp::DeviceNode& node = StartDevice("hs-implicit-data-2.0");
    auto client = AcquiredClient(NewClient(node));
    // The handle is prepared with capture on and playback off.
    ASSERT_EQ(client->Prepare({64, true, false}), STATUS_SUCCESS);
    ASSERT_EQ(client->Start(), STATUS_SUCCESS);
    ASSERT_EQ(client->Control(IOCTL_ASIO_FIFO_READY).status, STATUS_SUCCESS);
    UserRing& ring = *client->CaptureRing();
    const ULONG frameBytes = ring.Header().bytesPerFrame;
    // The client reads nothing, so fill plus adjust counts everything the engine has delivered or
    // skipped.
    const auto offered = [&] { return LONGLONG(ring.Fill()) + ring.Adjust(); };
    ASSERT_TRUE(sim::clock::RunUntil([&] { return offered() >= LONGLONG(64 * frameBytes); }, kHangGuard));

    const auto position = [&] { return ValueAt(client->Control(IOCTL_ASIO_GET_POSITION, {}, 4).bytes, 0); };
    // This waits until 200 frames have been delivered, well past the first notification, so the
    // position below has an origin.
    ASSERT_TRUE(sim::clock::RunUntil([&] { return offered() >= LONGLONG(200 * frameBytes); }, kHangGuard));
    const auto elapsedBefore = clock.Elapsed();
    const ULONG first = position();
    EXPECT_GT(first, 0u) << "the origin is the first buffer notification";
    sim::clock::SleepFor(10ms);
    const ULONG later = position();
    // 10 ms at 48 kHz is 480 frames; a margin of two frames allows for the device's clock.
    EXPECT_NEAR(double(later - first), kRate / 100.0, 2.0) << "ten milliseconds of frames";
    // The sleep advanced the virtual clock by at least 10 ms.
    EXPECT_GE(clock.Elapsed() - elapsedBefore, 10ms);

    // Each step: the position it sets, and the frames a delivery then offers beyond its own.
    struct Step {
        const char* what;
        LONG ahead;  // the client position minus the last position
        ULONG skipped;
    };
    // Only a client that is behind costs frames. Ten frames behind skips 10; ahead or level skips
    // nothing.
    const Step steps[] = {{"ahead of the last position", 100, 0}, {"ten frames behind", -10, 10}, {"level", 0, 0}};
    for (const Step& step : steps) {
        const ULONG last = position();
        const LONGLONG before = offered();
        // The new client position is the last position plus the step's offset, for example last -
        // 10 for the step that is behind.
        ASSERT_EQ(client->Control(IOCTL_ASIO_SET_CLIENT_POSITION, Value(ULONG(LONG(last) + step.ahead))).status,
                  STATUS_SUCCESS);
        ASSERT_TRUE(sim::clock::RunUntil([&] { return offered() != before; }, kHangGuard)) << step.what;
        // For the step ten behind, one delivery offers about 58 frames, and removing the 10
        // skipped leaves the 48 of one transfer.
        const LONGLONG frames = (offered() - before) / frameBytes;
        // One transfer of 1 ms: 48 frames, one more or less with the device's clock.
        EXPECT_NEAR(double(frames - step.skipped), 48.0, 1.0) << step.what << ": " << frames << " frames";
    }
    EXPECT_EQ(client->Stop(), STATUS_SUCCESS);
}

TEST_F(AsioStreaming, AFailedCaptureTransferSetsTheResetFlagAndTheClientRecovers) {
    sim::pnp::DeviceNode& node = StartDevice("hs-implicit-data-2.0");
    auto client = AcquiredClient(NewClient(node));
    ASSERT_EQ(client->Prepare({64, true, true}), STATUS_SUCCESS);
    ASSERT_EQ(client->Start(), STATUS_SUCCESS);
    // A fresh start begins with the driver's reset flag clear.
    ASSERT_EQ(ValueAt(client->Control(IOCTL_ASIO_GET_RESET_FLAG, {}, 4).bytes, 0), 0u);
    ASSERT_EQ(client->Control(IOCTL_ASIO_FIFO_READY).status, STATUS_SUCCESS);
    // This waits until capture has delivered, so the injected error hits a running transfer.
    ASSERT_TRUE(sim::clock::RunUntil([&] { return client->CaptureRing()->Fill() > 0; }, kHangGuard));

    // The transfer is lost: the capture ring says so at once, and the restart of the capture
    // stream (which paces playback) tells both rings and the driver's flag.
    ASSERT_EQ(client->Control(IOCTL_ASIO_INJECT_CAPTURE_ERROR).status, STATUS_SUCCESS);
    ASSERT_TRUE(sim::clock::RunUntil(
        [&] { return client->CaptureRing()->ResetFlag() != 0 && client->PlaybackRing()->ResetFlag() != 0; },
        kHangGuard));
    // The driver's flag reads 1 while the restart is unanswered.
    EXPECT_EQ(ValueAt(client->Control(IOCTL_ASIO_GET_RESET_FLAG, {}, 4).bytes, 0), 1u);
    EXPECT_GE(Adapter(node).Engine().CaptureRestarts(), 1u);

    // A client streaming now follows the flag: stop, start, ready, and streams on.
    client->Run(StreamsFor(node, *client));
    ASSERT_TRUE(sim::clock::RunUntil([&] { return client->Record().recoveries >= 1; }, kHangGuard));
    // After the recovery, a hundred more buffer switches show that the stream runs on.
    const ULONG switches = client->Switches();
    ASSERT_TRUE(sim::clock::RunUntil([&] { return client->Switches() >= switches + 100; }, kHangGuard));
    EXPECT_EQ(ValueAt(client->Control(IOCTL_ASIO_GET_RESET_FLAG, {}, 4).bytes, 0), 0u) << "the start cleared it";
    const ClientRecord record = client->Record();
    EXPECT_EQ(record.failedRequests, 0u);
    EXPECT_EQ(record.silentWaits, 0u);
    EXPECT_EQ(client->Stop(), STATUS_SUCCESS);
}

TEST_F(AsioStreaming, ASampleRateChangeStopsTheStreamButNotTheHandle) {
    sim::pnp::DeviceNode& node = StartDevice("hs-implicit-data-2.0");
    auto client = AcquiredClient(NewClient(node));
    ASSERT_EQ(client->Prepare({64, true, true}), STATUS_SUCCESS);
    ASSERT_EQ(client->Start(), STATUS_SUCCESS);
    client->Run(StreamsFor(node, *client));
    ASSERT_TRUE(sim::clock::RunUntil([&] { return client->Switches() >= 20; }, kHangGuard));
    // The client stops running before the rate changes, so it sends no requests during the change.
    client->Halt();

    // The rate is changed through a second handle, not the one that owns the stream.
    std::unique_ptr<sim::user::File> panel = Open(node);
    ASSERT_EQ(Control(*panel, IOCTL_ASIO_SET_SAMPLE_RATE, Value(96000)).status, STATUS_SUCCESS);
    EXPECT_EQ(Adapter(node).UsbAudio().GetCurrentAlternate(kCaptureDirection), 0u) << "streaming stopped first";
    EXPECT_EQ(Adapter(node).UsbAudio().GetCurrentAlternate(kPlaybackDirection), 0u);
    // The stream stopped, but the handle stays started until the client stops it.
    EXPECT_EQ(client->Start(), STATUS_UNSUCCESSFUL) << "the handle still runs";
    EXPECT_EQ(client->Stop(), STATUS_SUCCESS);
    // The rings hold frames of the rate they were prepared at, which the device no longer runs.
    EXPECT_EQ(client->Start(), STATUS_NO_MATCH);
    EXPECT_EQ(Adapter(node).UsbAudio().GetCurrentAlternate(kCaptureDirection), 0u) << "nothing left started";
    EXPECT_EQ(client->Control(IOCTL_ASIO_UNPREPARE).status, STATUS_SUCCESS);
    // Preparing again builds rings at the new rate, and those can start.
    ASSERT_EQ(client->Prepare({64, true, true}), STATUS_SUCCESS);
    EXPECT_EQ(client->Start(), STATUS_SUCCESS) << "prepared at the new rate";
    EXPECT_EQ(client->Stop(), STATUS_SUCCESS);
}

TEST_F(AsioStreaming, AProgramThatDiesMidStreamUnwindsItsHandleCompletely) {
    sim::pnp::DeviceNode& node = StartDevice("hs-multichannel-2.0");
    // The count of live events is taken before any client opens.
    const ULONG eventsBefore = sim::user::LiveEventObjects();
    // What the driver keeps once it has streamed (the USB layer's interface records, say): a
    // client that ends in order leaves this much behind.
    {
        // An orderly run first, so that the pool baseline below already includes what streaming
        // leaves behind.
        auto orderly = AcquiredClient(NewClient(node, "orderly host"));
        ASSERT_EQ(orderly->Prepare({128, true, true}), STATUS_SUCCESS);
        ASSERT_EQ(orderly->Start(), STATUS_SUCCESS);
        sim::clock::SleepFor(20ms);
        EXPECT_EQ(orderly->Stop(), STATUS_SUCCESS);
        EXPECT_EQ(orderly->Control(IOCTL_ASIO_UNPREPARE).status, STATUS_SUCCESS);
        EXPECT_EQ(orderly->Control(IOCTL_ASIO_RELEASE).status, STATUS_SUCCESS);
    }
    // Blocks with this tag are counted after the orderly client, so any difference after the crash
    // comes from the dying client.
    const sim::pool::Usage poolBefore = sim::pool::OutstandingWithTag(sim::pool::Tag("USBA"));
    auto client = AcquiredClient(NewClient(node));
    ASSERT_EQ(client->Prepare({128, true, true}), STATUS_SUCCESS);
    ASSERT_EQ(client->Start(), STATUS_SUCCESS);
    client->Run(StreamsFor(node, *client));
    ASSERT_TRUE(sim::clock::RunUntil([&] { return client->Switches() >= 50; }, kHangGuard));

    // Killed: no stop, no unprepare, no release; the system closes the handle in the dying
    // process, where the driver's cleanup unmaps the rings.
    client->Die();
    EXPECT_EQ(client->Process().Mappings(), 0u);
    EXPECT_EQ(sim::user::LiveEventObjects(), eventsBefore) << "the event reference went with the handle";
    EXPECT_EQ(Adapter(node).UsbAudio().GetCurrentAlternate(kPlaybackDirection), 0u) << "streaming stopped";
    EXPECT_EQ(Adapter(node).UsbAudio().GetCurrentAlternate(kCaptureDirection), 0u);
    EXPECT_EQ(sim::pool::OutstandingWithTag(sim::pool::Tag("USBA")).blocks, poolBefore.blocks)
        << "the rings went back to the pool";
    // The device has no owner, no ASIO client and no pipe user left.
    std::unique_ptr<sim::user::File> next = Open(node);
    EXPECT_EQ(Control(*next, IOCTL_ASIO_SET_WAVE_FORMAT, Value(BRK7_SAMPLE_TYPE_INTEGER)).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(*next, IOCTL_ASIO_SET_WAVE_FORMAT, Value(BRK7_SAMPLE_TYPE_FLOAT)).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(*next, IOCTL_ASIO_ACQUIRE).status, STATUS_SUCCESS);
}

// The DSD words a client writes are what the device plays, bit for bit, after the ring's DSD
// silence.
// DSD64 to DSD512, as the DAC offers them: 32-bit words per channel at a 32nd of the DSD rate.
TEST_F(AsioStreaming, DsdWordsReachTheDeviceUnchangedAtEveryDsdRate) {
    sim::pnp::DeviceNode& node = StartDevice("hs-dsd-dac-2.0");
    auto client = NewClient(node);
    ASSERT_EQ(client->Acquire(), STATUS_SUCCESS);
    const UCHAR interfaceNumber = Interface(node, kPlaybackDirection);
    // Returns the last mode request sent for the playback interface, or nothing if there was none.
    const auto lastModeRequest = [&] {
        std::optional<USHORT> mode;
        for (const sim::audio::StreamModeRequest& request : Audio(node).StreamModeRequests()) {
            if (request.interfaceNumber == interfaceNumber) mode = request.mode;
        }
        return mode;
    };
    for (const ULONG dsdRate : {2822400u, 5644800u, 11289600u, 22579200u}) {
        // Each word holds 32 DSD bits, so DSD64 runs at 2822400 / 32 = 88200 words a second per
        // channel.
        const ULONG wordRate = dsdRate / 32;
        SCOPED_TRACE(testing::Message() << "DSD at " << dsdRate << " Hz");
        ASSERT_EQ(client->Control(IOCTL_ASIO_SET_SAMPLE_RATE, Value(wordRate)).status, STATUS_SUCCESS);
        ASSERT_EQ(client->Prepare({256, false, true, BRK7_SAMPLE_TYPE_INTEGER, true}), STATUS_SUCCESS);
        UserRing& ring = *client->PlaybackRing();
        // A newly prepared DSD ring holds 0x96 in every byte, the silence the device plays before
        // the client's words.
        EXPECT_EQ(std::count(ring.Data(), ring.Data() + ring.Size(), 0x96), LONG(ring.Size())) << "DSD silence";
        ASSERT_EQ(client->Start(), STATUS_SUCCESS);
        EXPECT_EQ(lastModeRequest(), std::optional<USHORT>(1)) << "the device was switched to DSD";
        const ULONGLONG playedBefore = Audio(node).Playback(interfaceNumber).framesPlayed;
        const ULONGLONG recordedBefore = Audio(node).Played(interfaceNumber).Frames();
        client->Run(StreamsFor(node, *client));
        // A quarter of a second: 22050 words at DSD64.
        const ULONGLONG frames = wordRate / 4;  // a quarter of a second
        // The wait is for twice the compared length, so the client's words follow the silence with
        // room to spare.
        ASSERT_TRUE(sim::clock::RunUntil(
            [&] { return Audio(node).Playback(interfaceNumber).framesPlayed >= playedBefore + 2 * frames; },
            kHangGuard));
        EXPECT_EQ(client->Stop(), STATUS_SUCCESS);

        const sim::audio::PlayedAudio played = Audio(node).Played(interfaceNumber);
        ASSERT_EQ(played.channels, 2);
        // The recording is interleaved stereo, so frame n of channel 0 is at sample 2n. The loop
        // skips the silence words from where this rate's recording began.
        ULONGLONG start = recordedBefore;
        while (start < played.Frames() && played.samples[start * 2] == LONG(0x96969696u)) ++start;
        ASSERT_LT(start + frames, played.Frames()) << "DSD words after the silence";
        EXPECT_GT(start, recordedBefore) << "the device played DSD silence before the client's words";
        // The first word after the silence must be the client's frame 0, and each later word must
        // follow in order on both channels.
        for (ULONGLONG frame = 0; frame < frames; ++frame) {
            for (UCHAR channel = 0; channel < 2; ++channel) {
                ASSERT_EQ(played.samples[(start + frame) * 2 + channel], DsdWord(frame, channel))
                    << "frame " << frame << ", channel " << int(channel);
            }
        }
        EXPECT_EQ(client->Control(IOCTL_ASIO_UNPREPARE).status, STATUS_SUCCESS);
        // Unpreparing sends the device back to mode 0.
        EXPECT_EQ(lastModeRequest(), std::optional<USHORT>(0)) << "unprepare leaves DSD";
    }
}

}  // namespace
}  // namespace channeltest
