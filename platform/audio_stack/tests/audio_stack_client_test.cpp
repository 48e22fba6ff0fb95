// The audio stack client against the fake miniport, with a device that moves with a manual
// clock: each step moves the device, the client reacts, and the test asserts on what the device
// played, what the client read and what it reported.
#include <gtest/gtest.h>

#include "fake_wave_rt_miniport.h"
#include "sim/audio_stack_client.h"
#include "sim/manual_clock.h"

namespace {

using sim::audio::AudioStackClient;
using sim::audio::ClientOptions;
using sim::audio::ClientReport;
using sim::audio::Scheduling;
using sim::audio::Sharing;

constexpr LONGLONG kMs = 10'000;  // 100-ns units

// A client on one pin of a fake filter, its device moved by a manual clock. Playback sources
// write frame counters; capture sinks collect them.
class ClockedRun {
public:
    // The clock, source and sink go into the options before the client is built, since the client
    // receives the options at construction.
    explicit ClockedRun(ClientOptions options, ULONG pinId = fake::kRenderPin) {
        options.clock = &clock;
        // FrameBytes reads the client's pin format, so the source and sink work only once the
        // client exists and has opened its pin.
        options.source = [this](ULONGLONG first, PUCHAR frames, ULONG count) {
            fake::WriteFrameCounters(frames, count, FrameBytes(), first);
        };
        // Each captured frame is decoded back to its counter, so `captured` lists the device
        // frames in the order the client drained them.
        options.sink = [this](ULONGLONG, const UCHAR* frames, ULONG count) {
            for (ULONG i = 0; i < count; ++i) {
                captured.push_back(fake::FrameCounter(frames + i * FrameBytes(), FrameBytes()));
            }
        };
        client = std::make_unique<AudioStackClient>(filter.Port(), pinId, std::move(options));
    }

    NTSTATUS Start() {
        const NTSTATUS status = client->Start();
        if (!NT_SUCCESS(status)) return status;
        // The fake keeps the stream it created last, and the test drives and inspects the device
        // through this pointer.
        stream = filter.miniport.lastStream;
        // The device runs at the stream's rate from time 0, when the stream started.
        const ULONG rate = client->Pin()->WaveFormat().nSamplesPerSec;
        // The listener runs inside each Advance, before any waiter is woken, so the device has
        // already moved by the time the client looks.
        clock.OnAdvance([this, rate](LONGLONG now) {
            // Frames due are worked out from the total time rather than per step, so truncation
            // never builds up. At 44100 Hz, 1-ms steps move 44 or 45 frames, and 100 ms comes to
            // exactly 4410.
            const LONGLONG due = now * rate / 10'000'000;
            stream->Advance(ULONG((due - m_deviceFrames) * FrameBytes()));
            m_deviceFrames = due;
        });
        return status;
    }
    // `count` steps of `step` each; false when the client hung.
    bool Run(int count, LONGLONG step = kMs) {
        for (int i = 0; i < count; ++i) {
            // Stops at the first step the client did not settle within kSettleGuard, with the
            // clock left at that time.
            if (!clock.Advance(step)) return false;
        }
        return true;
    }
    ClientReport Stop() {
        // Also called after a failed Start, where the report still carries the failure.
        client->Stop();
        return client->Report();
    }
    ULONG FrameBytes() const { return client->Pin()->WaveFormat().nBlockAlign; }

    fake::FakeFilter filter;
    sim::audio::ManualClock clock;
    // Declared after filter and clock, so it is destroyed before either of them.
    std::unique_ptr<AudioStackClient> client;
    fake::FakeWaveRtStream* stream = nullptr;  // valid until Stop
    std::vector<ULONG> captured;

private:
    LONGLONG m_deviceFrames = 0;  // frames the device was moved
};

ClientOptions Exclusive(Scheduling scheduling, const sim::portcls::ClientFormat& format) {
    ClientOptions options;
    options.scheduling = scheduling;
    options.sharing = Sharing::Exclusive;
    options.format = format;
    // A 10-ms buffer and a 3-ms timer period: at 48 kHz that is 480 frames, serviced every 144
    // frames' worth of time.
    options.bufferDuration = 10 * kMs;
    options.timerPeriod = 3 * kMs;
    return options;
}

// Whether `frames` are the stream's frames 0, 1, 2, ... in order.
::testing::AssertionResult FromTheStart(const std::vector<ULONG>& frames, size_t count) {
    // The size check comes first, so the loop only compares each frame with its index and reports
    // the first mismatch.
    if (frames.size() != count) return ::testing::AssertionFailure() << frames.size() << " frames, not " << count;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i] != i) return ::testing::AssertionFailure() << "frame " << i << " holds frame " << frames[i];
    }
    return ::testing::AssertionSuccess();
}

void ExpectClean(const ClientReport& report) {
    // failedCall names the call that failed and is printed only when the status differs.
    EXPECT_EQ(report.failure, STATUS_SUCCESS) << report.failedCall;
    EXPECT_EQ(report.glitches, 0u);
    EXPECT_EQ(report.positionJumps, 0u);
    EXPECT_EQ(report.positionRegressions, 0u);
    EXPECT_EQ(report.stalls, 0u);
    EXPECT_TRUE(report.violations.empty());
}

TEST(AudioStackClient, EventDrivenPlaybackRefillsAHalfOnEachNotification) {
    ClockedRun run(Exclusive(Scheduling::EventDriven, sim::portcls::Pcm16(48000)));
    ASSERT_EQ(run.Start(), STATUS_SUCCESS);
    // Two notifications per pass through the buffer, and the client's single event registered with
    // the stream.
    EXPECT_EQ(run.stream->NotificationCount(), 2u);
    EXPECT_EQ(run.stream->RegisteredEvents(), 1u);
    ASSERT_TRUE(run.Run(100));  // 100 ms: ten passes through the 10-ms buffer
    const ULONG notifications = run.stream->notifications;
    fake::FakeWaveRtStream* stream = run.stream;
    // An extra reference keeps the fake stream alive past Stop, after which `run.stream` is no
    // longer valid, so `played` and `transitions` can still be read. The Release at the end
    // balances it.
    stream->AddRef();
    const ClientReport report = run.Stop();

    ExpectClean(report);
    // Two notifications per 10-ms pass over 100 ms gives 20.
    EXPECT_EQ(notifications, 20u);
    EXPECT_EQ(report.services, notifications) << "one service per notification, none from the deadline";
    EXPECT_EQ(report.bufferFrames, 480u);
    EXPECT_EQ(report.periodFrames, 240u);
    // A full 480-frame buffer up front, plus 240 frames at each of the 20 notifications: 480 +
    // 4800 = 5280.
    EXPECT_EQ(report.framesTransferred, 480u + 20 * 240u);
    EXPECT_TRUE(FromTheStart(stream->played, 4800));
    EXPECT_EQ(report.minimumQueuedFrames, 240) << "half the buffer left at each notification";
    EXPECT_EQ(report.hardwareLatency, 64 * 10'000'000 / 192000 + 10000 + 20000);
    // Stream latency adds the 10-ms buffer to the hardware latency.
    EXPECT_EQ(report.streamLatency, 10 * kMs + report.hardwareLatency);
    EXPECT_EQ(stream->transitions.back(), std::make_pair(KSSTATE_ACQUIRE, KSSTATE_STOP));
    EXPECT_EQ(stream->RegisteredEvents(), 0u) << "unregistered as the pin closed";
    stream->Release();
}

TEST(AudioStackClient, TimerDrivenPlaybackPollsThePositionEachPeriod) {
    ClockedRun run(Exclusive(Scheduling::TimerDriven, sim::portcls::Pcm16(48000)));
    ASSERT_EQ(run.Start(), STATUS_SUCCESS);
    EXPECT_EQ(run.stream->NotificationCount(), 0u) << "a buffer without notification";
    EXPECT_EQ(run.stream->RegisteredEvents(), 0u);
    ASSERT_TRUE(run.Run(100));
    const ULONG reads = run.stream->positionReads;
    // `run.stream` is valid only until Stop and this test holds no reference, so the played frames
    // are copied first.
    const std::vector<ULONG> played = run.stream->played;
    const ClientReport report = run.Stop();

    ExpectClean(report);
    // Services fall at 3, 6, ... 99 ms, which is 33 in 100 ms. Adding the read made as the stream
    // started gives 34 position reads.
    EXPECT_EQ(report.services, 33u) << "every 3 ms for 100 ms";
    EXPECT_EQ(reads, report.services + 1) << "and the reading as the stream started";
    EXPECT_TRUE(FromTheStart(played, 4800));
    // The service at 99 ms tops up the 99 × 48 = 4752 frames the device has played by then, on top
    // of the first 480.
    EXPECT_EQ(report.framesTransferred, 480u + 99 * 48u) << "topped up to a full buffer at 99 ms";
}

TEST(AudioStackClient, EventDrivenCaptureDrainsEveryFrameTheDeviceWrote) {
    ClientOptions options;
    // No format is given, so the capture pin's own format is used, and the check below expects it
    // to be 24-bit.
    options.bufferDuration = 10 * kMs;  // shared mode: the capture pin's own format
    ClockedRun run(options, fake::kCapturePin);
    ASSERT_EQ(run.Start(), STATUS_SUCCESS);
    EXPECT_EQ(run.client->Pin()->WaveFormat().wBitsPerSample, 24) << "the widest the capture range offers";
    ASSERT_TRUE(run.Run(100));
    const ClientReport report = run.Stop();
    ExpectClean(report);
    // 100 ms of frames, every counter from 0 in order, so none was lost or read twice.
    EXPECT_TRUE(FromTheStart(run.captured, 4800));
}

TEST(AudioStackClient, StreamsEveryExclusiveFormatAndTheSharedOne) {
    struct Case {
        const char* what;
        Sharing sharing;
        sim::portcls::ClientFormat format;
        USHORT tag;
        USHORT bits;
    };
    const Case cases[] = {
        {"16-bit", Sharing::Exclusive, sim::portcls::Pcm16(48000), WAVE_FORMAT_EXTENSIBLE, 16},
        {"16-bit plain", Sharing::Exclusive, sim::portcls::Pcm16(44100, false), WAVE_FORMAT_PCM, 16},
        {"24-bit packed", Sharing::Exclusive, sim::portcls::Pcm24Packed(48000), WAVE_FORMAT_EXTENSIBLE, 24},
        {"24-in-32", Sharing::Exclusive, sim::portcls::Pcm24In32(48000), WAVE_FORMAT_EXTENSIBLE, 32},
        {"32-bit plain", Sharing::Exclusive, sim::portcls::Pcm32(48000, false), WAVE_FORMAT_PCM, 32},
        {"float", Sharing::Exclusive, sim::portcls::Float32(48000), WAVE_FORMAT_EXTENSIBLE, 32},
        {"float plain", Sharing::Exclusive, sim::portcls::Float32(44100, false), WAVE_FORMAT_IEEE_FLOAT, 32},
        {"shared: the endpoint's format", Sharing::Shared, {}, WAVE_FORMAT_EXTENSIBLE, 32},
    };
    for (const Case& c : cases) {
        ClientOptions options = Exclusive(Scheduling::EventDriven, c.format);
        options.sharing = c.sharing;
        // A fresh run per case, so filter, clock and client all start over.
        ClockedRun run(options);
        ASSERT_EQ(run.Start(), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(run.client->Pin()->WaveFormat().wFormatTag, c.tag) << c.what;
        EXPECT_EQ(run.client->Pin()->WaveFormat().wBitsPerSample, c.bits) << c.what;
        const ULONG rate = run.client->Pin()->WaveFormat().nSamplesPerSec;
        ASSERT_TRUE(run.Run(20)) << c.what;
        fake::FakeWaveRtStream* stream = run.stream;
        stream->AddRef();
        ExpectClean(run.Stop());
        // rate / 50 frames is 20 ms of play: 882 at 44100 Hz and 960 at 48000 Hz.
        EXPECT_TRUE(FromTheStart(stream->played, rate / 50)) << c.what;
        stream->Release();
    }
}

TEST(AudioStackClient, AFormatTheDeviceDoesNotTakeFailsTheStart) {
    ClockedRun run(Exclusive(Scheduling::EventDriven, sim::portcls::Pcm16(96000)));
    // Start returns before it takes the fake's stream, so `run.stream` stays null, and only the
    // report is checked.
    EXPECT_EQ(run.Start(), STATUS_NO_MATCH);
    const ClientReport report = run.Stop();
    EXPECT_EQ(report.failure, STATUS_NO_MATCH);
    EXPECT_EQ(report.failedCall, "OpenPin");
}

// A device that misbehaves once, 30 or 50 ms into the run, and what the client makes of it.
TEST(AudioStackClient, ReportsWhatAFaultyDeviceDoes) {
    enum Fault { kStall, kJumpAhead, kJumpBack, kOutrun };
    struct Case {
        const char* what;
        ULONG pinId;
        Scheduling scheduling;
        Fault fault;
        ULONG glitches;
        ULONG jumps;
        ULONG regressions;
        ULONG stalls;
    };
    const Case cases[] = {
        {"stalls, event-driven: no more notifications", fake::kRenderPin, Scheduling::EventDriven, kStall, 0, 0, 0, 1},
        {"stalls, timer-driven", fake::kRenderPin, Scheduling::TimerDriven, kStall, 0, 0, 0, 1},
        {"leaps 100 frames ahead", fake::kRenderPin, Scheduling::EventDriven, kJumpAhead, 0, 1, 0, 0},
        {"falls 200 frames back", fake::kRenderPin, Scheduling::TimerDriven, kJumpBack, 0, 0, 1, 0},
        {"moves 12 ms at once, past the client's refill", fake::kRenderPin, Scheduling::EventDriven, kOutrun, 1, 0, 0,
         0},
        {"moves 12 ms at once, over what the client had not read", fake::kCapturePin, Scheduling::EventDriven, kOutrun,
         1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ClientOptions options = Exclusive(c.scheduling, sim::portcls::Pcm16(48000));
        // Half a millisecond is 24 frames at 48 kHz, so the 100-frame leap is well past it.
        options.jumpTolerance = kMs / 2;
        ClockedRun run(options, c.pinId);
        ASSERT_EQ(run.Start(), STATUS_SUCCESS) << c.what;
        // Each fault is injected between steps, while the clock is settled and the client is
        // waiting.
        ASSERT_TRUE(run.Run(30)) << c.what;
        const ULONG frameBytes = run.FrameBytes();
        switch (c.fault) {
        case kStall:
            // The stall begins at 50 ms. The 30 ms of standing still that follow outlast the 10-ms
            // buffer, so one stall is expected, reported once.
            ASSERT_TRUE(run.Run(20));
            run.stream->stalled = true;
            break;
        case kJumpAhead:
            // Jump takes bytes, so the frame count is scaled by the frame size.
            run.stream->Jump(LONG(100 * frameBytes));
            break;
        case kJumpBack:
            run.stream->Jump(-LONG(200 * frameBytes));
            break;
        case kOutrun:
            // One 12-ms step is more than the 10-ms buffer. Playback runs past what the client
            // refilled, and capture overwrites what it had not read: one glitch each. The time
            // that passed covers the move, so no jump is expected.
            ASSERT_TRUE(run.clock.Advance(12 * kMs));
            break;
        }
        ASSERT_TRUE(run.Run(30)) << c.what;
        const ClientReport report = run.Stop();
        EXPECT_EQ(report.failure, STATUS_SUCCESS) << c.what;
        EXPECT_EQ(report.glitches, c.glitches) << c.what;
        EXPECT_EQ(report.positionJumps, c.jumps) << c.what;
        EXPECT_EQ(report.positionRegressions, c.regressions) << c.what;
        EXPECT_EQ(report.stalls, c.stalls) << c.what;
        // Each counted event adds exactly one note, so the note count is the sum of the four
        // counts.
        EXPECT_EQ(report.notes.size(), c.glitches + c.jumps + c.regressions + c.stalls) << c.what;
    }
}

}  // namespace
