// Streaming figures of the ASIO driver under Wine: a host streams full duplex through the real
// driver code from a virtual device on the kernel simulation, for a while at each buffer size,
// and the program reports the buffer switch's period and jitter, the input signal's continuity
// and the latencies the driver reports. A measurement, not a test: it asserts nothing and runs
// by hand.
//
//   brk7asio_stream_figures [SECONDS]      (default 60 per buffer size)
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/cmn_reg_util.h"
#include "simulated_machine.h"
#include "stream_signal.h"
#include "test_host.h"

namespace {

using brk7::test::TestHost;

constexpr char kProfile[] = "hs-implicit-data-2.0";
const std::string kInstance = "USB\\VID_1234&PID_0001&MI_00\\7&11&0&0000";
constexpr DWORD kRate = 48000;

struct SizeCase {
    ULONG frames;
    DWORD index;  // "buffer_size_index"
};
// Each case pairs a frame count with the index written to the settings; the frame count is used
// only for the nominal period and the report, so the figures assume the driver's preferred size
// matches it.
const SizeCase kSizes[] = {{16, 0}, {64, 2}, {256, 8}, {2048, 64}};

struct Figures {
    unsigned switches = 0;
    double meanMs = 0;
    double sigmaMs = 0;
    // Both worst figures start at 0, so a run whose periods never exceed (or never fall short of)
    // nominal reports 0 for that side.
    double worstLateMs = 0;   // the longest period above nominal
    double worstEarlyMs = 0;  // the shortest period below nominal
    double p99Ms = 0;         // 99th percentile of |period - nominal|
    uint32_t discontinuities = 0;
    uint32_t jumps = 0;
    long inputLatency = 0;
    long outputLatency = 0;
    unsigned resets = 0;
};

// Runs one buffer size: writes the rate and size index, starts full duplex with the capture
// resolution of kProfile, streams for the given time, then derives the figures from the recorded
// switch times. Returns false only when the driver cannot be created or started; a run with fewer
// than two switches returns true with zero timing figures.
bool Measure(const SizeCase& size, DWORD seconds, Figures* figures) {
    brk7::CmnRegUtil settings;
    settings.writeSamplingRate(kRate);
    settings.writeBufferSizeIndex(size.index);
    TestHost host;
    if (!host.create()) return false;
    const brk7::ASIOError started = host.startFullDuplex(brk7::CaptureResolution(kProfile));
    if (started != brk7::ASE_OK) {
        fprintf(stderr, "%lu frames: start failed (%ld)\n", size.frames, started);
        return false;
    }
    // The latencies are read right after the start, with the stream running.
    host.driver()->getLatencies(&figures->inputLatency, &figures->outputLatency);
    Sleep(seconds * 1000);
    // Stopped and disposed before reading, so the records and counts are taken from a finished
    // stream.
    host.driver()->stop();
    host.driver()->disposeBuffers();
    const std::vector<brk7::test::SwitchRecord> records = host.records();
    figures->switches = unsigned(records.size());
    figures->discontinuities = host.inputDiscontinuities();
    figures->jumps = host.inputJumps();
    figures->resets = host.resetRequests();
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // The nominal period is frames / rate: 256 frames at 48000 Hz give 5.333 ms, 16 give 0.333 ms.
    const double nominalMs = 1000.0 * size.frames / kRate;
    std::vector<double> periods;
    // n switches give n - 1 periods, each the QPC difference between neighbouring switches in
    // milliseconds.
    for (size_t i = 1; i < records.size(); ++i)
        periods.push_back(1000.0 * double(records[i].qpc - records[i - 1].qpc) / double(frequency.QuadPart));
    if (periods.empty()) return true;
    double sum = 0;
    for (const double period : periods) sum += period;
    figures->meanMs = sum / double(periods.size());
    double squares = 0;
    std::vector<double> deviations;
    for (const double period : periods) {
        squares += (period - figures->meanMs) * (period - figures->meanMs);
        deviations.push_back(std::fabs(period - nominalMs));
        figures->worstLateMs = std::max(figures->worstLateMs, period - nominalMs);
        figures->worstEarlyMs = std::max(figures->worstEarlyMs, nominalMs - period);
    }
    // Population deviation around the measured mean, not around nominal; the nominal enters only
    // the deviations and the worst figures.
    figures->sigmaMs = std::sqrt(squares / double(periods.size()));
    std::sort(deviations.begin(), deviations.end());
    // The index is n * 99 / 100 capped at n - 1: 1000 deviations take entry 990, 50 take entry 49,
    // and a single one takes entry 0.
    figures->p99Ms = deviations[std::min(deviations.size() - 1, deviations.size() * 99 / 100)];
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Without an argument each buffer size streams for 60 s.
    const DWORD seconds = argc > 1 ? DWORD(atoi(argv[1])) : 60;
    devaccess_test::SimulatedMachine machine;
    // One virtual device with kProfile serves every buffer size; setup failures exit with 2.
    if (machine.StartDriverDevice(kProfile, u"FIGURES-1", kInstance) != 0) return 2;
    // Registers the driver's COM class in this process so that each TestHost can create the
    // driver.
    const brk7::test::RegisteredDriverClass driverClass;
    if (!driverClass.registered()) return 2;
    printf("Full duplex, %s at %lu Hz, %lu s per buffer size\n\n", kProfile, static_cast<unsigned long>(kRate),
           static_cast<unsigned long>(seconds));
    printf("| frames | period ms | switches | mean ms | sigma ms | p99 |dev| ms | latest ms | earliest ms | "
           "in-buffer gaps | buffer jumps | resets | input latency | output latency |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const SizeCase& size : kSizes) {
        Figures figures;
        if (!Measure(size, seconds, &figures)) {
            printf("| %lu | start failed |\n", size.frames);
            continue;
        }
        // The latest and earliest columns print the worst figures with explicit signs, since both
        // are stored as nonnegative distances from nominal.
        printf("| %lu | %.3f | %u | %.3f | %.3f | %.3f | +%.3f | -%.3f | %u | %u | %u | %ld | %ld |\n", size.frames,
               1000.0 * size.frames / kRate, figures.switches, figures.meanMs, figures.sigmaMs, figures.p99Ms,
               figures.worstLateMs, figures.worstEarlyMs, static_cast<unsigned>(figures.discontinuities),
               static_cast<unsigned>(figures.jumps), figures.resets, figures.inputLatency, figures.outputLatency);
        // Flushed so that each row shows as soon as its size is measured, not only at the end.
        fflush(stdout);
    }
    return 0;
}
