// CPU the engine's per-transfer work costs per second of audio: for each 1-ms playback transfer
// the packet is silenced, both playback clients (ASIO and WaveRT) read their sources and mix
// into it, link it and retire it at its completion; each 1-ms capture transfer goes to both
// capture clients. The USB request itself and the simulated bus are not part of it. The
// summary prints the share of one core per second of audio against the goals: 0.5 % at
// 48 kHz x 2 ch, 5 % at 768 kHz x 8 ch x 32-bit (high speed, duplex).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/driver_globals.h"
#include "convert/conversion_level.h"
#include "engine/capture_client.h"
#include "engine/playback_client.h"

namespace {

struct Layout {
    const char* name;
    ULONG rate;
    ULONG channels;
    USHORT deviceTag;
    ULONG deviceBits;
    double goalPercent;
};

const Layout kLayouts[] = {
    {"48 kHz x 2 ch, 32-bit device, float clients", 48000, 2, kFormatTagPcm, 32, 0.5},
    {"768 kHz x 8 ch, 32-bit device, float clients", 768000, 8, kFormatTagPcm, 32, 5.0},
};

// A source of float frames that never runs dry, as a client that keeps up.
class FloatSource final : public PlaybackSource {
public:
    FloatSource(ULONG channels, ULONG rate) : m_format{0, kFormatTagIeeeFloat, 32, channels, rate} {}
    ActiveFormat Format() override { return m_format; }
    ULONG Read(PVOID destination, ULONG frames) override {
        auto* samples = static_cast<float*>(destination);
        const ULONG count = frames * m_format.channels;
        for (ULONG i = 0; i < count; ++i) samples[i] = float(m_next++ & 0xFFFF) / 65536.0f - 0.5f;
        return frames;
    }
    bool IsCaptureDriven() override { return false; }
    bool IsStarted() override { return true; }
    NTSTATUS Start(ULONG) override { return STATUS_SUCCESS; }
    void Notify() override {}
    void Stop() override {}

private:
    ActiveFormat m_format;
    ULONG m_next = 0;
};

// A sink that keeps the last transfer in its own format, as the client's buffer would.
class FloatSink final : public CaptureSink {
public:
    FloatSink(ULONG channels, ULONG rate, ULONG deviceBits)
        : m_format{0, kFormatTagIeeeFloat, 32, channels, rate},
          m_device{0, kFormatTagPcm, deviceBits, channels, rate},
          m_buffer(size_t(rate / 1000 + 1) * channels) {}
    ActiveFormat Format() override { return m_format; }
    ULONG Write(const UCHAR* buffer, ULONG frames) override {
        if (buffer != nullptr) m_converter.Copy(m_buffer.data(), buffer, frames);
        return frames;
    }
    NTSTATUS Start(ULONG, ULONG) override {
        return m_converter.Select(kFormatTagPcm, m_device.Description(), m_format.Description());
    }
    void Stop() override {}

private:
    ActiveFormat m_format;
    ActiveFormat m_device;
    SampleConverter m_converter;
    std::vector<float> m_buffer;
};

void EnginePerTransfer(benchmark::State& state) {
    const Layout& layout = kLayouts[state.range(0)];
    const ActiveFormat device = {0, layout.deviceTag, layout.deviceBits, layout.channels, layout.rate};
    const ULONG frameBytes = device.BytesPerFrame();
    const ULONG transferBytes = (layout.rate / 1000) * frameBytes;

    PlaybackClientSetup setup = {};
    setup.device = device;
    setup.maxTransferBytes = transferBytes + frameBytes;
    setup.latencyTargetBytes = 0;
    PlaybackClient playback[kPlaybackClientKinds];
    FloatSource sources[kPlaybackClientKinds] = {{layout.channels, layout.rate}, {layout.channels, layout.rate}};
    for (ULONG kind = 0; kind < kPlaybackClientKinds; ++kind) {
        playback[kind].Initialize(PlaybackClientKind(kind));
        if (!NT_SUCCESS(playback[kind].Start(&sources[kind], setup))) {
            state.SkipWithError("a playback client did not start");
            return;
        }
    }
    CaptureClient capture[2];
    FloatSink sinks[2] = {{layout.channels, layout.rate, layout.deviceBits}, {layout.channels, layout.rate, layout.deviceBits}};
    for (ULONG kind = 0; kind < 2; ++kind) {
        capture[kind].Initialize();
        if (!NT_SUCCESS(capture[kind].Start(&sinks[kind], transferBytes / frameBytes, frameBytes))) {
            state.SkipWithError("a capture client did not start");
            return;
        }
    }

    std::vector<UCHAR> packetBuffer(setup.maxTransferBytes);
    std::vector<UCHAR> captured(transferBytes, 0x11);
    PacketDescriptor packet = {};
    packet.buffer = packetBuffer.data();
    packet.bufferBytes = ULONG(packetBuffer.size());
    for (LIST_ENTRY& link : packet.clientLinks) InitializeListHead(&link);
    ULONG stamp = 0;
    for (auto _ : state) {
        // One playback transfer's submission and completion, one capture transfer's delivery.
        packet.length = transferBytes;
        memset(packet.buffer, 0, transferBytes);
        for (PlaybackClient& client : playback) client.FillAtSubmit(&packet);
        for (PlaybackClient& client : playback) client.Link(&packet);
        for (PlaybackClient& client : playback) client.Retire(&packet, ++stamp);
        for (CaptureClient& client : capture) client.Deliver(captured.data(), transferBytes / frameBytes);
        benchmark::DoNotOptimize(packet.buffer);
    }
    for (PlaybackClient& client : playback) client.Stop();
    for (CaptureClient& client : capture) client.Stop();
    state.SetLabel(layout.name);
    state.counters["transfers/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(EnginePerTransfer)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

// One second of audio is 1000 transfers: the share of a core is 1000 x the time per transfer.
class GoalReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const Layout& layout = kLayouts[m_next++ % std::size(kLayouts)];
            const double secondsPerTransfer = run.GetAdjustedCPUTime() * 1e-6;  // microseconds
            m_lines.push_back({layout.name, 1000.0 * secondsPerTransfer * 100.0, layout.goalPercent});
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nconversion path: %s\n", ConversionLevelName(SelectedConversionLevel()));
        std::printf("%-50s %14s %8s\n", "per second of audio", "% of a core", "goal");
        for (const Line& line : m_lines) {
            std::printf("%-50s %14.3f %7.1f%% %s\n", line.name, line.percent, line.goal,
                        line.percent <= line.goal ? "met" : "MISSED");
        }
    }

private:
    struct Line {
        const char* name;
        double percent;
        double goal;
    };
    std::vector<Line> m_lines;
    size_t m_next = 0;
};

}  // namespace

int main(int argc, char** argv) {
    InitializeDriverGlobals();
    SelectConversionLevel(ProcessorConversionLevel());
    benchmark::Initialize(&argc, argv);
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
