// Every catalogue profile as the driver sees it: CUSBAudioCL brought up on each device model
// and its model compared with what the profile is known to be.
#include <gtest/gtest.h>

#include <algorithm>

#include "device_inspection.h"
#include "sim/audio_catalogue.h"

namespace brk7sim {
namespace {

struct ProfileExpectation {
    const char* profile;
    bool release2;
    bool playback;
    bool capture;
    const char* feedbackMode;
    bool implicitFeedback;  // the driver's own decision: playback follows capture
    bool unusableFeedback;
};

const ProfileExpectation kExpectations[] = {
    {"hs-async-dac-2.0", true, true, false, "explicit", false, false},
    {"hs-implicit-data-2.0", true, true, true, "implicit", true, false},
    {"hs-unusable-feedback-2.0", true, true, true, "implicit", true, true},
    {"fs-adaptive-1.0", false, true, true, "none", false, false},
    {"hs-dsd-dac-2.0", true, true, false, "explicit", false, false},
    {"hs-multichannel-2.0", true, true, true, "explicit", false, false},
    {"hs-clock-never-valid-2.0", true, true, false, "explicit", false, false},
    {"hs-slow-lock-2.0", true, true, false, "explicit", false, false},
    {"hs-framed-playback-vendor", true, true, false, "none", false, false},
    {"hs-vendor-class-duplex", true, true, true, "explicit", false, false},
    {"hs-bursty-capture-2.0", true, true, true, "implicit", true, false},
    {"hs-dac-with-dfu-2.0", true, true, false, "explicit", false, false},
    // Asynchronous playback without a feedback endpoint, on the capture stream's clock.
    {"hs-headset-with-hid-2.0", true, true, true, "implicit", true, false},
};

TEST(CatalogueProfiles, EveryProfileHasAnExpectation) {
    for (const sim::audio::CatalogueEntry& entry : sim::audio::Catalogue()) {
        const bool listed = std::any_of(std::begin(kExpectations), std::end(kExpectations),
                                        [&](const ProfileExpectation& e) { return entry.name == e.profile; });
        EXPECT_TRUE(listed) << entry.name;
    }
    EXPECT_EQ(std::size(kExpectations), sim::audio::Catalogue().size());
}

TEST(CatalogueProfiles, ParseAsExpected) {
    for (const ProfileExpectation& expected : kExpectations) {
        SCOPED_TRACE(expected.profile);
        const sim::audio::CatalogueEntry* entry = sim::audio::FindProfile(expected.profile);
        ASSERT_NE(entry, nullptr);
        const DeviceReport report = InspectProfile(entry->profile, InspectOptions{});
        ASSERT_EQ(report.result, "ok") << report.reason;
        ASSERT_TRUE(report.audio.has_value());
        const AudioModelReport& audio = *report.audio;
        EXPECT_EQ(audio.release2, expected.release2);
        EXPECT_EQ(report.highSpeed, entry->profile.speed == sim::usb::Speed::High);
        EXPECT_EQ(audio.playbackInterface.has_value(), expected.playback);
        EXPECT_EQ(audio.captureInterface.has_value(), expected.capture);
        EXPECT_EQ(audio.feedbackMode, expected.feedbackMode);
        EXPECT_EQ(audio.implicitFeedback, expected.implicitFeedback);
        EXPECT_EQ(audio.unusableFeedback, expected.unusableFeedback);
        // One record per streaming interface of the profile, each linked to its terminal.
        ASSERT_EQ(audio.streams.size(), entry->profile.streams.size());
        for (size_t i = 0; i < audio.streams.size(); ++i) {
            EXPECT_EQ(audio.streams[i].terminalId, entry->profile.streams[i].terminalLink);
            EXPECT_EQ(audio.streams[i].alternates.size(), entry->profile.streams[i].alternates.size());
        }
        EXPECT_EQ(audio.entities.size(), entry->profile.entities.size());
        // Every stream plays at some rate the default list or its own rate list offers.
        EXPECT_EQ(audio.playbackSizes.empty(), !expected.playback);
        EXPECT_EQ(audio.captureSizes.empty(), !expected.capture);
    }
}

// The entity kinds follow the classes the driver makes of each descriptor.
TEST(CatalogueProfiles, EntityKindsOfTheMultichannelInterface) {
    const DeviceReport report = InspectProfile(sim::audio::FindProfile("hs-multichannel-2.0")->profile, {});
    ASSERT_TRUE(report.audio.has_value());
    std::vector<std::string> kinds;
    for (const EntityReport& entity : report.audio->entities) kinds.push_back(entity.kind);
    const std::vector<std::string> expected = {"clockSource",    "clockSource", "clockSelector", "inputTerminal",
                                               "featureUnit",    "inputTerminal", "placeholder", "placeholder",
                                               "outputTerminal", "outputTerminal"};
    EXPECT_EQ(kinds, expected);
    const EntityReport& selector = report.audio->entities[2];
    EXPECT_EQ(selector.sourceIds, (std::vector<uint32_t>{0x28, 0x29}));
}

// Release 1.0 rates come from the descriptors: the discrete list, the standard rates inside the
// continuous range, and for a capture endpoint without a sampling frequency control only the
// rate it reports running at (its first listed rate) is accepted; the others are listed refused.
TEST(CatalogueProfiles, Release1RatesAndPacketSizes) {
    const DeviceReport report = InspectProfile(sim::audio::FindProfile("fs-adaptive-1.0")->profile, {});
    ASSERT_TRUE(report.audio.has_value());
    std::vector<uint32_t> playbackRates;
    for (const PacketSizeReport& entry : report.audio->playbackSizes) {
        EXPECT_TRUE(entry.Accepted()) << entry.rate << ": " << entry.reason;
        playbackRates.push_back(entry.rate);
    }
    EXPECT_EQ(playbackRates, (std::vector<uint32_t>{32000, 44100, 48000}));
    std::vector<uint32_t> acceptedCaptureRates;
    for (const PacketSizeReport& entry : report.audio->captureSizes) {
        if (entry.Accepted()) acceptedCaptureRates.push_back(entry.rate);
    }
    EXPECT_EQ(acceptedCaptureRates, std::vector<uint32_t>{16000});
    EXPECT_EQ(report.audio->captureSizes.size(), 4u) << "16000, 32000, 44100 and 48000 are listed";
    const PacketSizeReport& capture = report.audio->captureSizes[0];
    EXPECT_EQ(capture.rate, 16000u);
    EXPECT_EQ(capture.channels, 1u);
    EXPECT_EQ(capture.containerBits, 16u);
    EXPECT_EQ(capture.nominalBytes, 32u);  // 16 frames of 2 bytes per 1-ms frame
    const AlternateReport& continuous = report.audio->streams[0].alternates[1];
    EXPECT_TRUE(continuous.continuousRates);
    EXPECT_EQ(continuous.rates, (std::vector<uint32_t>{8000, 48000}));
}

}  // namespace
}  // namespace brk7sim
