// brk7sim run as a user runs it: a short run on catalogue profiles writes played.wav with the
// source's own samples in it, captured.wav, report.json with its documented keys and
// timeline.png; a WAV file played through the Windows audio path reaches the device sample for
// sample and a recording through it holds the device's capture; an injected fault that breaks
// the stream fails the run and names the position; bad usage is refused before anything runs.
// Runs are on the virtual clock, so nothing the host's load does may cost a frame; one run on
// the wall clock shows that the real clock still streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "command_line.h"
#include "sim/audio_catalogue.h"
#include "sim/audio_descriptor_builder.h"
#include "run_endpoints.h"
#include "signal_generator.h"

namespace brk7sim {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

// The frames of a WAV file as libsndfile reads them: each sample left-justified to 32 bits.
struct WavFrames {
    ULONG rate = 0;
    ULONG channels = 0;
    std::vector<int> samples;
    size_t Frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

WavFrames ReadWav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    WavFrames wav{ULONG(info.samplerate), ULONG(info.channels), std::vector<int>(size_t(info.frames) * info.channels)};
    wav.samples.resize(size_t(sf_readf_int(file, wav.samples.data(), info.frames)) * info.channels);
    sf_close(file);
    return wav;
}

struct Outcome {
    int exitCode;
    std::string out;
    std::string err;
};

Outcome RunTool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "run");
    std::ostringstream out;
    std::ostringstream err;
    const int exitCode = RunCommand(arguments, out, err);
    return {exitCode, out.str(), err.str()};
}

// A fresh directory per test under the test framework's temporary directory.
std::string OutDirectory(const std::string& name) {
    const std::string directory = testing::TempDir() + "brk7sim-run-test/" + name;
    std::filesystem::remove_all(directory);
    return directory;
}

nlohmann::json ReadReport(const std::string& directory) {
    std::ifstream file(directory + "/report.json");
    return nlohmann::json::parse(file, nullptr, false);
}

bool GnuplotInstalled() {
    const char* path = std::getenv("PATH");
    std::stringstream directories(path != nullptr ? path : "");
    for (std::string directory; std::getline(directories, directory, ':');) {
        if (access((directory + "/gnuplot").c_str(), X_OK) == 0) return true;
    }
    return false;
}

// The first `count` non-silent frames of played.wav (fewer when a discontinuity at frame
// `breakAt` comes first) are the sine's first frames, sample for sample, as the source produced
// them in the device's format.
void ExpectSineFrames(const std::string& path, ULONG rate, ULONG channels, ULONG bits, ULONG containerBytes,
                      size_t count, size_t breakAt) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    EXPECT_EQ(ULONG(info.samplerate), rate);
    EXPECT_EQ(ULONG(info.channels), channels);
    std::vector<int> played(size_t(info.frames) * info.channels);
    ASSERT_EQ(sf_readf_int(file, played.data(), info.frames), info.frames);
    sf_close(file);
    size_t first = 0;
    while (first < size_t(info.frames) && played[first * channels] == 0 && played[first * channels + 1] == 0) ++first;
    ASSERT_GE(size_t(info.frames) - first, count) << "the signal is in played.wav";
    count = std::min(count, breakAt > first ? breakAt - first : 0);
    std::string error;
    std::unique_ptr<SignalGenerator> sine = MakeSignal({}, rate, channels, 1, &error);
    std::vector<double> expected(count * channels);
    sine->Next(expected.data(), ULONG(count));
    const unsigned shift = 32 - 8 * containerBytes;
    for (size_t i = 0; i < count * channels; ++i) {
        ASSERT_EQ(played[first * channels + i], int(ULONG(ContainerValue(expected[i], bits, containerBytes)) << shift))
            << "sample " << i << " of the signal";
    }
}

class ShortRun : public testing::TestWithParam<const char*> {};

TEST_P(ShortRun, WritesWhatTheDevicePlayedTheReportAndThePlot) {
    const std::string directory = OutDirectory(GetParam());
    const Outcome run = RunTool({"--profile", GetParam(), "--seconds", "1", "--out", directory});
    const nlohmann::json report = ReadReport(directory);
    ASSERT_FALSE(report.is_discarded()) << "report.json parses; " << run.out << run.err;
    for (const char* key : {"device", "clock", "rate", "audioSeconds", "pacing", "result", "reason", "format", "xruns",
                            "totals", "discontinuities", "feedback", "latency", "driverCpu", "faults", "files"}) {
        EXPECT_TRUE(report.contains(key)) << key;
    }
    EXPECT_EQ(report["clock"], "virtual");
    ASSERT_EQ(run.exitCode, kExitAccepted) << run.out;
    EXPECT_EQ(report["result"], "ok");
    EXPECT_TRUE(report["discontinuities"].empty());
    EXPECT_EQ(report["xruns"]["underruns"], 0);
    EXPECT_GE(report["audioSeconds"].get<double>(), 1.0);
    EXPECT_GT(report["latency"]["samples"].get<int>(), 0);
    EXPECT_GT(report["latency"]["meanMs"].get<double>(), 0.0);
    EXPECT_NE(run.out.find("wrote: " + directory + "/played.wav"), std::string::npos) << run.out;
    const nlohmann::json& playback = report["format"]["playback"];
    const nlohmann::json& events = report["discontinuities"];
    const size_t breakAt = events.empty() ? SIZE_MAX : events[0]["position"].get<size_t>();
    ExpectSineFrames(directory + "/played.wav", report["rate"], playback["channels"], playback["bitResolution"],
                     playback["containerBits"].get<ULONG>() / 8, 4410, breakAt);
    if (GnuplotInstalled()) {
        std::ifstream png(directory + "/timeline.png", std::ios::binary);
        char magic[8] = {};
        png.read(magic, sizeof magic);
        EXPECT_EQ(std::string(magic, sizeof magic), std::string("\x89PNG\r\n\x1a\n", 8)) << report["plotProblem"];
    }
}

// Output-only devices of the catalogue with and without a feedback endpoint.
INSTANTIATE_TEST_SUITE_P(Profiles, ShortRun,
                         testing::Values("hs-async-dac-2.0", "hs-dsd-dac-2.0", "hs-dac-with-dfu-2.0"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& ch : name) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// A descriptor file runs as its descriptors say: the asynchronous DAC's file streams at the
// listed clock rate with its explicit feedback endpoint, 16.16 at high speed.
TEST(RunFile, ADescriptorFileStreamsAsItsDescriptorsSay) {
    const std::string directory = OutDirectory("file");
    std::filesystem::create_directories(directory);
    const std::string path = directory + "/descriptors";
    const std::vector<UCHAR> blob = sim::audio::SysfsDescriptors(sim::audio::FindProfile("hs-async-dac-2.0")->profile);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
    const Outcome run = RunTool({path, "--rates", "48000", "--seconds", "1", "--out", directory + "/out"});
    const nlohmann::json report = ReadReport(directory + "/out");
    ASSERT_FALSE(report.is_discarded()) << run.out << run.err;
    EXPECT_EQ(report["rate"], 48000);
    EXPECT_EQ(report["device"]["feedbackMode"], "explicit");
    ASSERT_TRUE(report["feedback"].is_object()) << run.out;
    EXPECT_EQ(report["feedback"]["format"], "16.16 per microframe");
    EXPECT_NEAR(report["feedback"]["meanHz"].get<double>(), 48000, 1);
    EXPECT_EQ(report["result"], "ok") << run.out;
    EXPECT_GT(report["latency"]["samples"].get<int>(), 0) << "the signal reached the output";
}

// The wall clock still drives a run: the bus frames follow it, and the signal plays. A starved
// machine may make the engine rebuild the stream (which loses what was in flight, as on a real
// machine); anything else is a fault.
TEST(RunRealTime, TheWallClockDrivesTheBus) {
    if (kSanitizerBuild) GTEST_SKIP() << "a sanitizer build starves a wall-clock run into lost packets";
    const std::string directory = OutDirectory("real-time");
    const Outcome run = RunTool({"--profile", "hs-async-dac-2.0", "--seconds", "1", "--real-time", "--out", directory});
    const nlohmann::json report = ReadReport(directory);
    ASSERT_FALSE(report.is_discarded()) << run.out << run.err;
    EXPECT_EQ(report["clock"], "real");
    ASSERT_EQ(report["result"] == "ok", run.exitCode == kExitAccepted) << run.out;
    if (run.exitCode != kExitAccepted) {
        ASSERT_EQ(report["result"], "discontinuities") << run.out;
        EXPECT_GT(report["totals"]["restarts"].get<int>(), 0) << "discontinuities without a restart:\n" << run.out;
    }
    EXPECT_GE(report["audioSeconds"].get<double>(), 1.0);
    const nlohmann::json& playback = report["format"]["playback"];
    const nlohmann::json& events = report["discontinuities"];
    const size_t breakAt = events.empty() ? SIZE_MAX : events[0]["position"].get<size_t>();
    ExpectSineFrames(directory + "/played.wav", report["rate"], playback["channels"], playback["bitResolution"],
                     playback["containerBits"].get<ULONG>() / 8, 4410, breakAt);
}

TEST(RunFault, PacketErrorsBreakTheStreamAndTheReportNamesWhere) {
    const std::string directory = OutDirectory("packet-errors");
    const Outcome run =
        RunTool({"--profile", "hs-async-dac-2.0", "--seconds", "1", "--fault", "packet-errors@0.3:4", "--out", directory});
    EXPECT_EQ(run.exitCode, kExitRefused) << run.out;
    const nlohmann::json report = ReadReport(directory);
    ASSERT_FALSE(report.is_discarded());
    EXPECT_EQ(report["result"], "discontinuities");
    // The failed packets' frames are lost after the fault's time, at a position in played.wav
    // (which begins before the signal). A transfer with some failed packets still completes, so
    // the engine need not rebuild the stream.
    const nlohmann::json* fault = nullptr;
    for (const nlohmann::json& event : report["discontinuities"]) {
        if (event["stream"] == "playback" && event["seconds"].get<double>() >= 0.3) {
            fault = &event;
            break;
        }
    }
    ASSERT_NE(fault, nullptr) << run.out;
    EXPECT_GT((*fault)["frames"].get<int>(), 0);
    ASSERT_EQ(report["faults"].size(), 1u);
    EXPECT_GE(report["faults"][0]["appliedAtSeconds"].get<double>(), 0.3);
    EXPECT_NE(run.out.find("frames at frame " + std::to_string((*fault)["position"].get<long long>())),
              std::string::npos)
        << run.out;
}

// An ASIO client in a process of its own streams the sine through the private channel: the
// device plays the source's frames in order, and the report tells the client's buffers.
TEST(RunAsio, AClientStreamsThroughThePrivateChannel) {
    const std::string directory = OutDirectory("asio");
    const Outcome run = RunTool({"--profile", "hs-implicit-data-2.0", "--asio", "256", "--seconds", "1", "--out", directory});
    const nlohmann::json report = ReadReport(directory);
    ASSERT_FALSE(report.is_discarded()) << run.out << run.err;
    ASSERT_TRUE(report["asio"].is_object()) << run.out;
    EXPECT_EQ(report["asio"]["bufferFrames"], 256);
    EXPECT_GT(report["asio"]["bufferSwitches"].get<int>(), 100) << "a second of buffers";
    EXPECT_EQ(report["pacing"], "capture");
    EXPECT_EQ(report["result"], "ok") << run.out;
    EXPECT_NE(run.out.find("ASIO client: 256-frame buffers through the private channel"), std::string::npos) << run.out;
    const nlohmann::json& playback = report["format"]["playback"];
    const nlohmann::json& events = report["discontinuities"];
    const size_t breakAt = events.empty() ? SIZE_MAX : events[0]["position"].get<size_t>();
    ExpectSineFrames(directory + "/played.wav", report["rate"], playback["channels"], playback["bitResolution"],
                     playback["containerBits"].get<ULONG>() / 8, 4410, breakAt);
}

// A WAV file played through the Windows audio path: the driver's WaveRT pin, streamed as the
// system's audio engine streams a shared endpoint. The device plays the file's samples exactly
// (widened to its containers where the endpoint's are narrower), without a glitch, at each of
// the client buffer sizes; with --record the device's capture comes back through the capture
// pin into the named file.
struct WindowsCase {
    const char* profile;
    const char* bufferMs;
    bool record;
};

TEST(RunWindows, PlaysAWavSampleForSampleAndRecordsTheCapture) {
    const WindowsCase cases[] = {
        {"hs-async-dac-2.0", "3", false},       // 32-bit device, endpoint 32 bits: a copy
        {"hs-implicit-data-2.0", "10", true},   // 24 bits in 32 on the device, packed at the endpoint
        {"hs-headset-with-hid-2.0", "20", true},
    };
    const std::string directory = OutDirectory("windows");
    std::filesystem::create_directories(directory);
    // Half a second of a stereo ramp with a different step per channel, 24 bits: every sample
    // differs from its neighbours, none is zero, so a lost, repeated or misplaced frame shows.
    constexpr ULONG kRate = 44100;
    constexpr int kFrames = kRate / 2;
    const std::string wav = directory + "/ramp.wav";
    {
        SF_INFO info{kFrames, int(kRate), 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0, 0};
        SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        std::vector<int> samples(size_t(kFrames) * 2);
        for (int frame = 0; frame < kFrames; ++frame) {
            samples[size_t(frame) * 2] = (0x100 + frame * 97) << 8;
            samples[size_t(frame) * 2 + 1] = -((0x200 + frame * 61) << 8);
        }
        ASSERT_EQ(sf_writef_int(file, samples.data(), kFrames), kFrames);
        sf_close(file);
    }
    const WavFrames source = ReadWav(wav);
    for (const WindowsCase& c : cases) {
        const std::string out = directory + "/" + c.profile + "-" + c.bufferMs;
        const std::string recording = out + "-recorded.wav";
        std::vector<std::string> arguments = {"--profile", c.profile, "--play", wav, "--buffer-ms", c.bufferMs,
                                              "--seconds", "1", "--out", out};
        if (c.record) arguments.insert(arguments.end(), {"--record", recording});
        const Outcome run = RunTool(arguments);
        const nlohmann::json report = ReadReport(out);
        ASSERT_FALSE(report.is_discarded()) << c.profile << ": " << run.out << run.err;
        EXPECT_EQ(run.exitCode, kExitAccepted) << c.profile << ": " << run.out;
        EXPECT_EQ(report["result"], "ok") << c.profile;
        ASSERT_TRUE(report["windows"].is_object()) << c.profile;
        EXPECT_EQ(report["windows"]["bufferMs"], std::stoi(c.bufferMs));
        ASSERT_EQ(report["windows"]["clients"].size(), c.record ? 2u : 1u) << c.profile;
        for (const nlohmann::json& client : report["windows"]["clients"]) {
            EXPECT_EQ(client["glitches"], 0) << c.profile << " " << client["direction"];
            EXPECT_EQ(client["positionJumps"], 0) << c.profile << " " << client["direction"];
            EXPECT_TRUE(client["violations"].empty()) << c.profile << " " << client["direction"];
            EXPECT_GT(client["services"].get<int>(), 0) << c.profile << " " << client["direction"];
        }

        const WavFrames played = ReadWav(out + "/played.wav");
        ASSERT_EQ(played.channels, 2u) << c.profile;
        size_t first = 0;
        while (first < played.Frames() && played.samples[first * 2] == 0) ++first;
        ASSERT_LT(first, played.Frames()) << c.profile << ": the file reached the device";
        // Where the device came in: on a device that captures, frames read at a capture
        // completion before the first playback completion started the client's accounting are
        // not placed, so the stream may start one capture transfer (1 ms) into the client's
        // buffer, depending on which of the two completions of the same instant runs first.
        // From there on, every frame.
        const size_t skipped = size_t(((played.samples[first * 2] >> 8) - 0x100) / 97);
        EXPECT_LE(skipped, size_t(kRate / 1000)) << c.profile;
        ASSERT_GE(played.Frames() - first, size_t(kFrames) - skipped) << c.profile << ": the whole file was played";
        for (size_t i = skipped * 2; i < size_t(kFrames) * 2; ++i) {
            ASSERT_EQ(played.samples[first * 2 + i - skipped * 2], source.samples[i]) << c.profile << ": sample " << i;
        }
        if (c.record) {
            const WavFrames recorded = ReadWav(recording);
            EXPECT_EQ(recorded.rate, report["rate"].get<ULONG>()) << c.profile;
            EXPECT_EQ(recorded.channels, report["format"]["capture"]["channels"].get<ULONG>()) << c.profile;
            EXPECT_GE(recorded.Frames(), size_t(kRate)) << c.profile << ": a second of capture";
            EXPECT_TRUE(std::any_of(recorded.samples.begin(), recorded.samples.end(), [](int v) { return v != 0; }))
                << c.profile;
            EXPECT_NE(run.out.find(recording), std::string::npos) << run.out;
        }
    }
}

struct UsageCase {
    const char* what;
    std::vector<std::string> arguments;
    const char* message;
};

TEST(RunUsage, BadInputIsRefusedWithExitStatus2AndSaysWhy) {
    const std::string directory = OutDirectory("usage");
    std::filesystem::create_directories(directory);
    const std::string notAWav = directory + "/not-a.wav";
    std::ofstream(notAWav) << "RIFF? no, plain text";
    const std::string fileInTheWay = directory + "/file";
    std::ofstream(fileInTheWay) << "x";
    const UsageCase cases[] = {
        {"unknown profile", {"--profile", "no-such-device"}, "no profile named 'no-such-device'"},
        {"bad rate list", {"--rates", "48000,fast"}, "--rates takes up to 256 comma-separated rates"},
        {"empty rate", {"--rates", "48000,"}, "--rates takes"},
        {"unwritable --out", {"--out", fileInTheWay + "/sub"}, "--out: cannot write into"},
        {"a WAV that is not a WAV", {"--signal", notAWav}, "not a readable sound file"},
        {"a missing WAV", {"--signal", directory + "/missing.wav"}, "not a readable sound file"},
        {"bad seconds", {"--seconds", "0"}, "--seconds takes"},
        {"bad drift", {"--drift", "12ppm"}, "--drift takes"},
        {"unknown fault", {"--fault", "meteor@1"}, "--fault takes KIND@SECONDS"},
        {"fault without time", {"--fault", "unplug@"}, "SECONDS is a decimal number"},
        {"a value for a fault without one", {"--fault", "unplug@1:5"}, "unplug takes no VALUE"},
        {"speed for a profile", {"--speed", "full"}, "--speed applies to a FILE"},
        {"unknown option", {"--loud"}, "unknown option --loud"},
        {"no ASIO buffer", {"--asio", "0"}, "--asio takes a buffer of 1 to 65536 frames"},
        {"a part frame", {"--asio", "64.5"}, "--asio takes"},
        {"a signal besides the file played", {"--play", notAWav, "--signal", "sweep"}, "--signal does not go with it"},
        {"both ways at once", {"--record", directory + "/r.wav", "--asio", "64"}, "one of them"},
        {"a buffer without the Windows path", {"--buffer-ms", "10"}, "--buffer-ms sets the buffer of --play"},
        {"a buffer too short", {"--record", directory + "/r.wav", "--buffer-ms", "2"}, "--buffer-ms takes whole"},
        {"a recording of several runs", {"--record", directory + "/r.wav", "--rates", "44100,48000"},
         "--record writes one file"},
        {"a played file that is not a WAV", {"--play", notAWav}, "not a readable sound file"},
    };
    for (const UsageCase& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        if (std::find(arguments.begin(), arguments.end(), "--out") == arguments.end()) {
            arguments.insert(arguments.end(), {"--out", directory + "/never"});
        }
        const Outcome run = RunTool(arguments);
        EXPECT_EQ(run.exitCode, kExitBadInput) << c.what;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << c.what << ": nothing ran";
        EXPECT_FALSE(std::filesystem::exists(directory + "/never/report.json")) << c.what;
    }
}

}  // namespace
}  // namespace brk7sim
