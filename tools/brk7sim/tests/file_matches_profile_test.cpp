// A catalogue device exported to a sysfs descriptor file and inspected from the file gives the
// same model as inspecting the profile itself: the file goes through the same driver code, and
// the file's device model answers what the descriptors leave open as the profile's would.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "command_line.h"
#include "sim/audio_catalogue.h"
#include "sim/audio_descriptor_builder.h"

namespace brk7sim {
namespace {

// The sorted rates of the profile's release 2.0 clocks, as --rates; empty for release 1.0.
std::string ClockRatesOf(const sim::audio::AudioProfile& profile) {
    std::vector<ULONG> rates;
    for (const sim::audio::Entity& entity : profile.entities) {
        const auto* clock = std::get_if<sim::audio::ClockSource>(&entity);
        if (clock == nullptr) continue;
        for (const sim::audio::RateRange& range : clock->rates) {
            EXPECT_EQ(range.min, range.max) << "a continuous clock range cannot be given as --rates";
            rates.push_back(range.min);
        }
    }
    std::sort(rates.begin(), rates.end());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    std::string list;
    for (const ULONG rate : rates) list += (list.empty() ? "" : ",") + std::to_string(rate);
    return list;
}

struct RunResult {
    int exitCode;
    std::string out;
    std::string err;
};

RunResult RunInspector(const std::vector<std::string>& arguments) {
    std::ostringstream out;
    std::ostringstream err;
    const int exitCode = RunCommand(arguments, out, err);
    return {exitCode, out.str(), err.str()};
}

TEST(FileMatchesProfile, EveryCatalogueProfile) {
    const std::string path = testing::TempDir() + "brk7sim_profile_export.bin";
    for (const sim::audio::CatalogueEntry& entry : sim::audio::Catalogue()) {
        SCOPED_TRACE(std::string(entry.name));
        const std::vector<UCHAR> blob = sim::audio::SysfsDescriptors(entry.profile);
        {
            std::ofstream file(path, std::ios::binary | std::ios::trunc);
            file.write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
            ASSERT_TRUE(file.good());
        }
        std::vector<std::string> rates;
        if (entry.profile.release == sim::audio::ClassRelease::V2) rates = {"--rates", ClockRatesOf(entry.profile)};
        const char* speed = entry.profile.speed == sim::usb::Speed::High ? "high" : "full";

        std::vector<std::string> fromProfile = {"inspect", "--json", "--profile", std::string(entry.name)};
        fromProfile.insert(fromProfile.end(), rates.begin(), rates.end());
        std::vector<std::string> fromFile = {"inspect", "--json", "--speed", speed, path};
        fromFile.insert(fromFile.end(), rates.begin(), rates.end());

        const RunResult profileRun = RunInspector(fromProfile);
        const RunResult fileRun = RunInspector(fromFile);
        EXPECT_EQ(profileRun.exitCode, kExitAccepted) << profileRun.err;
        EXPECT_EQ(fileRun.exitCode, kExitAccepted) << fileRun.err;
        EXPECT_NE(profileRun.out.find("\"result\": \"ok\""), std::string::npos);
        EXPECT_EQ(fileRun.out, profileRun.out);
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace brk7sim
