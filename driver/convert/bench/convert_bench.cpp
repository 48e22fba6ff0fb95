// Throughput of every conversion routine, and its time relative to a memcpy of the same number of
// destination bytes measured in the same run. Equal channel counts on both sides, as the streaming
// clients use them. After the usual benchmark output a summary table gives, per layout, each
// row's mix and copy as a multiple of memcpy and whether it meets its goal:
//   plain same-format copies (rows 0, 5, 10, 31)                      1.3 x memcpy
//   other copies between 16-bit, 32-bit and float                     4 x
//   anything touching packed 24-bit, and every mix                    8 x
// Each ratio comes from routine and memcpy batches timed alternately in the same benchmark, so load
// from other work on a shared machine affects both; with --benchmark_repetitions the table shows
// the median.
//
// The routines are those of the processor's conversion level, as the driver selects them at load;
// --conversion_level=SSE2|SSSE3|SSE4.1 runs a lower one instead. The output names the level.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "convert/conversion_level.h"
#include "convert/convert_routines.h"

namespace {

constexpr ULONG kChannelCounts[] = {2, 8};
constexpr ULONG kFrameCounts[] = {256, 4096};

const char* const kFormatNames[] = {"16", "24", "32", "float"};

size_t BytesOf(SampleFormatCode code) {
    return code == kFormatPcm16 ? 2 : code == kFormatPcm24 ? 3 : 4;
}
SampleFormatCode SourceOf(ULONG row) { return static_cast<SampleFormatCode>(row % 4); }
SampleFormatCode DestinationOf(ULONG row) { return static_cast<SampleFormatCode>(row / 4 % 4); }

// Source, destination and a pristine copy of the destination, carved from one arena so that the
// routine (source -> destination) and the memcpy it is compared with (pristine -> destination)
// see the same address distances: copy speed depends on them (4 KiB aliasing), and separate
// allocations would favour one side by chance.
class Buffers {
public:
    Buffers(SampleFormatCode from, SampleFormatCode to, size_t samples)
        : m_sourceBytes(samples * BytesOf(from)),
          m_destinationBytes(samples * BytesOf(to)),
          m_arena(3 * kSlot + kPage) {
        uint8_t* base = m_arena.data();
        base += (kPage - reinterpret_cast<uintptr_t>(base) % kPage) % kPage;
        m_source = base;
        m_pristine = base + kSlot;
        m_destination = base + 2 * kSlot + kDestinationOffset;
        std::mt19937 random(7);
        Fill(from, m_source, samples, random);
        Fill(to, m_pristine, samples, random);
        std::memcpy(m_destination, m_pristine, m_destinationBytes);
    }

    const uint8_t* Source() const { return m_source; }
    uint8_t* Destination() { return m_destination; }
    const uint8_t* Pristine() const { return m_pristine; }
    size_t DestinationBytes() const { return m_destinationBytes; }

private:
    static constexpr size_t kPage = 4096;
    static constexpr size_t kSlot = 256 * 1024;         // the largest buffer is 128 KiB
    static constexpr size_t kDestinationOffset = 1024;  // avoids 4 KiB aliasing for both copies

    // Noise within full scale, no denormals.
    static void Fill(SampleFormatCode code, uint8_t* buffer, size_t samples, std::mt19937& random) {
        std::uniform_real_distribution<float> level(-0.9f, 0.9f);
        const size_t bytes = BytesOf(code);
        for (size_t i = 0; i < samples; ++i) {
            const float value = level(random);
            uint32_t bits;
            if (code == kFormatFloat32) {
                std::memcpy(&bits, &value, 4);
            } else {
                // The top bytes of the full-scale value, moved down to the low bytes.
                bits = static_cast<uint32_t>(static_cast<int32_t>(value * 2147483647.0f));
                bits >>= 8 * (4 - bytes);
            }
            std::memcpy(&buffer[i * bytes], &bits, bytes);
        }
    }

    size_t m_sourceBytes;
    size_t m_destinationBytes;
    std::vector<uint8_t> m_arena;
    uint8_t* m_source;
    uint8_t* m_pristine;
    uint8_t* m_destination;
};

using Clock = std::chrono::steady_clock;

// Calls per timed batch: enough that a batch takes microseconds, not clock ticks.
int BatchSize(size_t samples) { return static_cast<int>(std::max<size_t>(1, 32768 / samples)); }

// Times a batch of routine calls, then a batch of memcpys of the same destination bytes from a
// pristine copy of the destination (which also keeps mixes from drifting into saturation). The
// two alternate, so a change in load on the machine affects both alike; the routine's time is the
// iteration time and the ratio of the totals is the counter "vs_memcpy".
void Routine(benchmark::State& state, ULONG row, bool mix, ULONG channels, ULONG frames) {
    const ConvertRoutine routine = mix ? ConversionTable()[row].mix : ConversionTable()[row].copy;
    const size_t samples = size_t{channels} * frames;
    Buffers buffers(SourceOf(row), DestinationOf(row), samples);
    const size_t bytes = buffers.DestinationBytes();
    const int batch = BatchSize(samples);
    Clock::duration routineTime{};
    Clock::duration memcpyTime{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < batch; ++i) {
            routine(buffers.Destination(), channels, buffers.Source(), channels, frames);
            benchmark::ClobberMemory();
        }
        const Clock::time_point middle = Clock::now();
        for (int i = 0; i < batch; ++i) {
            std::memcpy(buffers.Destination(), buffers.Pristine(), bytes);
            benchmark::ClobberMemory();
        }
        const Clock::time_point end = Clock::now();
        routineTime += middle - start;
        memcpyTime += end - middle;
        state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * bytes));
    state.counters["vs_memcpy"] = static_cast<double>(routineTime.count()) / memcpyTime.count();
}

std::string LayoutName(ULONG channels, ULONG frames) {
    return "/ch:" + std::to_string(channels) + "/frames:" + std::to_string(frames);
}
std::string RoutineName(ULONG row, bool mix, ULONG channels, ULONG frames) {
    return "row" + std::to_string(row) + (mix ? "/mix" : "/copy") + LayoutName(channels, frames);
}

double GoalOf(ULONG row, bool mix) {
    const SampleFormatCode from = SourceOf(row);
    const SampleFormatCode to = DestinationOf(row);
    if (mix || from == kFormatPcm24 || to == kFormatPcm24) return 8.0;
    if (row == 0 || row == 10 || row == 31) return 1.3;
    return 4.0;
}

// Prints the usual console output and, at the end, the table of ratios to memcpy.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const auto counter = run.counters.find("vs_memcpy");
            if (counter != run.counters.end())
                m_ratios[run.run_name.function_name].push_back(counter->second.value);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        int misses = 0;
        for (ULONG channels : kChannelCounts) {
            for (ULONG frames : kFrameCounts) {
                std::printf(
                    "\nTime / memcpy of the destination bytes, %u channels, %u frames, %s "
                    "routines\n",
                    channels, frames, ConversionLevelName(SelectedConversionLevel()));
                std::printf("%-4s %-7s %-14s %9s %5s %9s %5s\n", "row", "domain", "dst <- src",
                            "mix", "goal", "copy", "goal");
                for (ULONG row = 0; row < kConversionRowCount; ++row) {
                    std::string cells;
                    for (bool mix : {true, false}) {
                        const double ratio = MedianRatio(RoutineName(row, mix, channels, frames));
                        const double goal = GoalOf(row, mix);
                        char cell[48];
                        if (ratio <= 0) {
                            std::snprintf(cell, sizeof cell, " %9s %5s", "-", "");
                        } else {
                            const bool miss = ratio > goal;
                            // The goal applies to the large layout; the others are for information.
                            if (miss && channels == 8 && frames == 4096) ++misses;
                            std::snprintf(cell, sizeof cell, " %8.2fx %4.1f%s", ratio, goal,
                                          miss ? "!" : " ");
                        }
                        cells += cell;
                    }
                    char label[32];
                    std::snprintf(label, sizeof label, "%s <- %s", kFormatNames[DestinationOf(row)],
                                  kFormatNames[SourceOf(row)]);
                    std::printf("%-4u %-7s %-14s%s\n", row, row < 16 ? "integer" : "float", label,
                                cells.c_str());
                }
            }
        }
        std::printf(
            "\n'!' marks a ratio above its goal. Goals missed at 8 channels, 4096 frames: %d\n",
            misses);
    }

private:
    // The median over repetitions; 0 when the benchmark did not run.
    double MedianRatio(const std::string& name) {
        auto found = m_ratios.find(name);
        if (found == m_ratios.end() || found->second.empty()) return 0.0;
        std::vector<double>& ratios = found->second;
        std::sort(ratios.begin(), ratios.end());
        return ratios[ratios.size() / 2];
    }

    std::map<std::string, std::vector<double>> m_ratios;  // registered name -> ratio per repetition
};

void RegisterAll() {
    for (ULONG channels : kChannelCounts) {
        for (ULONG frames : kFrameCounts) {
            for (ULONG row = 0; row < kConversionRowCount; ++row) {
                for (bool mix : {true, false}) {
                    benchmark::RegisterBenchmark(RoutineName(row, mix, channels, frames).c_str(),
                                                 [=](benchmark::State& state) {
                                                     Routine(state, row, mix, channels, frames);
                                                 })
                        ->UseManualTime();
                }
            }
        }
    }
}

// Takes --conversion_level=NAME out of the arguments; false when NAME is not a level this processor
// supports.
bool SelectLevelFromArguments(int* argc, char** argv) {
    const std::string prefix = "--conversion_level=";
    SelectConversionLevel(ProcessorConversionLevel());
    for (int i = 1; i < *argc; ++i) {
        const std::string argument = argv[i];
        if (argument.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string name = argument.substr(prefix.size());
        bool found = false;
        for (ULONG level = 0; level <= ProcessorConversionLevel(); ++level) {
            if (name == ConversionLevelName(ConversionLevel(level))) {
                SelectConversionLevel(ConversionLevel(level));
                found = true;
            }
        }
        if (!found) {
            std::fprintf(stderr, "conversion level %s is unknown or not supported here\n",
                         name.c_str());
            return false;
        }
        std::copy(argv + i + 1, argv + *argc, argv + i);
        --*argc;
        --i;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!SelectLevelFromArguments(&argc, argv)) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("Conversion routines: %s (this processor supports up to %s)\n",
                ConversionLevelName(SelectedConversionLevel()),
                ConversionLevelName(ProcessorConversionLevel()));
    RegisterAll();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
