// The command line: what each usage error says, and the shape of the reports.
#include <gtest/gtest.h>

#include <sstream>

#include "command_line.h"
#include "sim/audio_catalogue.h"

namespace brk7sim {
namespace {

// One usage error: the arguments handed to RunCommand, and a fragment that must appear in its
// error output.
struct UsageCase {
    std::vector<std::string> arguments;
    // A substring rather than the whole message, so the surrounding wording may change without
    // breaking the test.
    const char* message;
};

// For --rates, an empty item, zero, 4294967296 (one past the 32-bit range) and a unit suffix all
// give the same message prefix.
const UsageCase kUsageErrors[] = {
    {{}, "usage: brk7sim inspect"},
    {{"frobnicate"}, "unknown command 'frobnicate'"},
    {{"profiles", "extra"}, "takes no arguments"},
    {{"inspect"}, "a FILE or --profile NAME is needed"},
    {{"inspect", "a.bin", "b.bin"}, "one FILE only"},
    {{"inspect", "--profile", "hs-async-dac-2.0", "a.bin"}, "not both"},
    {{"inspect", "--speed", "super", "a.bin"}, "--speed takes full or high, not 'super'"},
    {{"inspect", "--speed", "full", "--profile", "hs-async-dac-2.0"}, "--speed applies to a FILE"},
    {{"inspect", "--rates", "48000,,96000", "a.bin"}, "--rates takes"},
    {{"inspect", "--rates", "0", "a.bin"}, "--rates takes"},
    {{"inspect", "--rates", "4294967296", "a.bin"}, "--rates takes"},
    {{"inspect", "--rates", "48k", "a.bin"}, "--rates takes"},
    {{"inspect", "--rates"}, "--rates needs a value"},
    {{"inspect", "--current-rate", "0", "a.bin"}, "--current-rate takes one rate in Hz, not '0'"},
    {{"inspect", "--current-rate", "44100,48000", "a.bin"}, "--current-rate takes one rate"},
    {{"inspect", "--current-rate"}, "--current-rate needs a value"},
    {{"inspect", "--verbose", "a.bin"}, "unknown option --verbose"},
    {{"inspect", "--profile", "no-such-device"}, "no profile named 'no-such-device'"},
};

// Every case must exit with kExitBadInput, name the problem on the error stream and leave standard
// output empty, so nothing there can be mistaken for a report.
TEST(CommandLine, UsageErrors) {
    for (const UsageCase& c : kUsageErrors) {
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(RunCommand(c.arguments, out, err), kExitBadInput);
        EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
        EXPECT_TRUE(out.str().empty());
    }
}

TEST(CommandLine, ProfilesListsTheCatalogue) {
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(RunCommand({"profiles"}, out, err), kExitAccepted);
    // Each entry must appear as its name, a newline, four spaces and its description, so the
    // layout of the listing is checked as well as its content.
    for (const sim::audio::CatalogueEntry& entry : sim::audio::Catalogue()) {
        EXPECT_NE(out.str().find(std::string(entry.name) + "\n    " + std::string(entry.description)),
                  std::string::npos)
            << entry.name;
    }
}

// Keys scripts rely on, and a few values of the asynchronous DAC at the default rates.
TEST(CommandLine, JsonReportOfAProfile) {
    std::ostringstream out;
    std::ostringstream err;
    // The JSON is checked by substring only, since the test parses nothing.
    ASSERT_EQ(RunCommand({"inspect", "--json", "--profile", "hs-async-dac-2.0"}, out, err), kExitAccepted);
    const std::string json = out.str();
    // Numbers print in decimal: 4617 and 31233 are the IDs 0x1209 and 0x7A01, and 512 is bcdUSB
    // 0x0200. The null capture interface and the empty capture list match a device that only
    // plays.
    const char* expected[] = {
        "\"idVendor\": 4617",   "\"idProduct\": 31233",       "\"bcdUSB\": 512",
        "\"highSpeed\": true",  "\"result\": \"ok\"",         "\"reason\": null",
        "\"audioClassRelease\": \"2.0\"", "\"audioControlInterface\": 0",
        "\"kind\": \"clockSource\"",      "\"direction\": \"playback\"",
        "\"playbackInterface\": 1",       "\"captureInterface\": null",
        "\"feedbackMode\": \"explicit\"", "\"unusableFeedback\": false",
        "\"implicitFeedback\": false",    "\"usage\": \"Feedback\"",
        "\"capture\": []",
    };
    for (const char* fragment : expected) EXPECT_NE(json.find(fragment), std::string::npos) << fragment;
    // Six default rates, each listed once in the playback sizes.
    size_t rates = 0;
    // The search resumes one character past each hit, so each key is counted once; with capture
    // empty, every hit lies in the playback sizes.
    for (size_t at = json.find("\"rate\": "); at != std::string::npos; at = json.find("\"rate\": ", at + 1)) ++rates;
    EXPECT_EQ(rates, 6u);
}

// The release 1.0 full-speed profile exercises the text layout's other branches: a processing
// unit, a capture stream with a continuous rate range, and no feedback.
TEST(CommandLine, TextReportOfAProfile) {
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(RunCommand({"inspect", "--profile", "fs-adaptive-1.0"}, out, err), kExitAccepted);
    const std::string text = out.str();
    // Device IDs print as lowercase hex here, unlike the decimal numbers in the JSON.
    const char* expected[] = {"Device 1209:7a04", "full speed", "Driver result: ok", "Audio class 1.0",
                              "processingUnit", "Streaming interface 2: capture, terminal 5",
                              "8000 to 48000 Hz", "Feedback: none", "Packet sizes, capture:"};
    for (const char* fragment : expected) EXPECT_NE(text.find(fragment), std::string::npos) << fragment;
}

}  // namespace
}  // namespace brk7sim
