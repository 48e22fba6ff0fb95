// Ten virtual minutes of 48 kHz duplex streaming through the driver's streaming engine on a
// catalogue device, on the virtual clock: prints the wall time it took (the goal is well under
// a minute on the host build) and what was streamed, and fails when the stream fell short.
//
//     brk7_streaming_bench [virtual seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/tests/driver_on_bus.h"
#include "sim/clock.h"

namespace {

// An endless ramp in 32-bit integer frames.
class RampSource final : public PlaybackSource {
public:
    // Only the channel count and rate of the format are used.
    explicit RampSource(ActiveFormat format) : m_format(format) {}
    // The first field of the returned format is 0; 32-bit integer PCM matches the LONG samples
    // Read writes.
    ActiveFormat Format() override { return {0, kFormatTagPcm, 32, m_format.channels, m_format.sampleRate}; }
    ULONG Read(PVOID destination, ULONG frames) override {
        auto* samples = static_cast<LONG*>(destination);
        // Every sample is the next integer, starting at 1, and m_next persists across calls, so
        // the ramp continues from one read to the next.
        for (ULONG frame = 0; frame < frames * m_format.channels; ++frame) samples[frame] = ++m_next;
        return frames;
    }
    // Not driven by capture; with Start, Stop and Notify doing nothing, the source is always ready
    // to be read.
    bool IsCaptureDriven() override { return false; }
    bool IsStarted() override { return true; }
    NTSTATUS Start(ULONG) override { return STATUS_SUCCESS; }
    void Notify() override {}
    void Stop() override {}

private:
    ActiveFormat m_format;
    LONG m_next = 0;
};

class CountingSink final : public CaptureSink {
public:
    explicit CountingSink(ActiveFormat format) : m_format(format) {}
    ActiveFormat Format() override { return m_format; }
    ULONG Write(const UCHAR* buffer, ULONG frames) override {
        (buffer == nullptr ? m_lost : m_frames) += frames;
        return frames;
    }
    NTSTATUS Start(ULONG, ULONG) override { return STATUS_SUCCESS; }
    void Stop() override {}

    // Atomic because the streaming engine updates the counts while main reads them; public so main
    // can print them.
    std::atomic<ULONGLONG> m_frames{0};
    std::atomic<ULONGLONG> m_lost{0};

private:
    ActiveFormat m_format;
};

int Fail(const char* what) {
    fprintf(stderr, "brk7_streaming_bench: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // 600 virtual seconds by default; text that is not a number parses to 0 and is rejected below.
    const long seconds = argc > 1 ? strtol(argv[1], nullptr, 10) : 600;
    if (seconds <= 0) return Fail("the virtual seconds to stream are a positive number");
    constexpr ULONG kRate = 48000;
    const auto wallStart = std::chrono::steady_clock::now();
    sim::clock::VirtualClock clock("bench thread");
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-multichannel-2.0"));
    if (driver.Start() != STATUS_SUCCESS) return Fail("the device did not start");
    CAudioAdapter& adapter = driver.Adapter();
    // The rate is set before the direction starts streaming.
    if (adapter.SetPendingSampleRate(kRate) != STATUS_SUCCESS) return Fail("48 kHz refused");
    CStreamingEngine& engine = adapter.Engine();
    if (engine.StartDirection(kPlaybackDirection) != STATUS_SUCCESS) return Fail("the stream did not start");
    // The formats are read after StartDirection, so they reflect the stream at 48 kHz.
    RampSource source(engine.ActiveFormatOf(kPlaybackDirection));
    CountingSink sink(engine.ActiveFormatOf(kCaptureDirection));
    if (engine.StartPlaybackClient(kAsioPlaybackClient, &source, 100) != STATUS_SUCCESS ||
        engine.StartCaptureClient(kAsioCaptureClient, &sink) != STATUS_SUCCESS) {
        return Fail("the clients did not start");
    }
    const UCHAR playbackInterface = adapter.UsbAudio().PlaybackStream()->interfaceNumber;
    // The frames to play: 48,000 times 600 gives 28,800,000 by default.
    const ULONGLONG target = ULONGLONG(kRate) * ULONGLONG(seconds);
    // `reached` is false when the limit, 60 seconds beyond the stream's length, passes before the
    // played frames reach the target.
    const bool reached = sim::clock::RunUntil(
        [&] { return driver.Audio().Playback(playbackInterface).framesPlayed >= target; },
        std::chrono::seconds(seconds + 60));
    // Elapsed time and status are read before teardown, so the printed figures cover the streaming
    // alone.
    const auto elapsed = clock.Elapsed();
    const sim::audio::PlaybackStatus status = driver.Audio().Playback(playbackInterface);
    const ULONG restarts = engine.PlaybackRestarts();
    // Teardown runs in reverse of setup: clients, then the direction, then removal of the device
    // node.
    engine.StopPlaybackClient(kAsioPlaybackClient);
    engine.StopCaptureClient(kAsioCaptureClient);
    engine.StopDirection(kPlaybackDirection);
    driver.Pnp().Remove(driver.Node());
    // The wall time covers device setup and teardown as well as streaming.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    printf("%ld virtual seconds of 48 kHz duplex streaming (hs-multichannel-2.0) took %.1f s of wall time\n", seconds,
           wall);
    printf("virtual time %.3f s; played %llu frames (%llu underruns, %llu frames); captured %llu frames, %llu lost; "
           "%u playback restarts\n",
           std::chrono::duration<double>(elapsed).count(), static_cast<unsigned long long>(status.framesPlayed),
           static_cast<unsigned long long>(status.underruns), static_cast<unsigned long long>(status.underrunFrames),
           static_cast<unsigned long long>(sink.m_frames.load()), static_cast<unsigned long long>(sink.m_lost.load()),
           restarts);
    // The figures are printed in either case; the exit code is 0 only when the target was reached.
    return reached ? 0 : Fail("the stream fell short of its length");
}
