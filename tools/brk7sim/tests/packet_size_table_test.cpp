// The packet-size table is the driver's own format selection, run for each rate a stream offers:
// a rate the selection refuses is listed as refused, with the reason, in the report, the text and
// the JSON, and an accepted rate carries the sizes the selection left in the driver's record.
#include <gtest/gtest.h>

#include <sstream>

#include "device_inspection.h"
#include "report_json.h"
#include "report_text.h"
#include "sim/audio_catalogue.h"
#include "sim/audio_descriptor_builder.h"

namespace brk7sim {
namespace {

// A full-speed release 1.0 speaker whose playback lists 12000, 24000 and 48000 Hz, adaptive
// without a feedback endpoint: the rates a new user's cheap speaker lists.
sim::audio::AudioProfile SpeakerListing12And24k() {
    sim::audio::AudioProfile profile;
    profile.release = sim::audio::ClassRelease::V1;
    profile.speed = sim::usb::Speed::Full;
    profile.vendorId = 0x1209;
    profile.productId = 0x7AF0;
    sim::audio::InputTerminal streaming;
    streaming.id = 0x01;
    sim::audio::OutputTerminal speaker;
    speaker.id = 0x02;
    speaker.source = 0x01;
    profile.entities = {streaming, speaker};
    sim::audio::StreamAlternate alternate;
    alternate.endpoint = 0x01;
    alternate.sync = sim::audio::SyncType::Adaptive;
    alternate.rates = {12000, 24000, 48000};
    alternate.samplingFrequencyControl = true;
    profile.streams = {{0x01, 1, {alternate}}};
    return profile;
}

const sim::audio::AudioProfile& Catalogued(const char* name) { return sim::audio::FindProfile(name)->profile; }

struct Device {
    const char* name;
    sim::audio::AudioProfile profile;
    std::vector<ULONG> clockRates;  // what a release 2.0 file's clocks report
};

struct RateCase {
    const char* device;
    ULONG rate;
    const char* result;
    const char* reason;  // a fragment; empty for an accepted rate
    ULONG nominalBytes;  // accepted rates
};

const RateCase kRateCases[] = {
    // No feedback: packets follow the rate pattern table, which has no 12 or 24 kHz rows.
    {"fs-speaker-1.0", 12000, "STATUS_NOT_SUPPORTED", "rate pattern table, which has no row for 12000 Hz", 0},
    {"fs-speaker-1.0", 24000, "STATUS_NOT_SUPPORTED", "no row for 24000 Hz", 0},
    {"fs-speaker-1.0", 48000, "ok", "", 48 * 2 * 2},
    // Explicit feedback uses the same table before the first feedback value arrives.
    {"hs-async-dac-2.0", 24000, "STATUS_NOT_SUPPORTED", "no row for 24000 Hz", 0},
    {"hs-async-dac-2.0", 48000, "ok", "", 6 * 2 * 4},
    // Implicit feedback sizes playback from capture: no table, so 24 kHz plays.
    {"hs-implicit-data-2.0", 24000, "ok", "", 3 * 2 * 4},
};

DeviceReport InspectAsFile(const Device& device) {
    InspectOptions options;
    options.clockRates = device.clockRates;
    const BlobInspection inspection = InspectBlob(sim::audio::SysfsDescriptors(device.profile), options);
    EXPECT_TRUE(std::holds_alternative<DeviceReport>(inspection));
    return std::holds_alternative<DeviceReport>(inspection) ? std::get<DeviceReport>(inspection) : DeviceReport{};
}

TEST(PacketSizeTable, RatesTheSelectionRefusesAreListedAsRefusedWithTheReason) {
    const Device devices[] = {
        {"fs-speaker-1.0", SpeakerListing12And24k(), {}},
        {"hs-async-dac-2.0", Catalogued("hs-async-dac-2.0"), {24000, 48000}},
        {"hs-implicit-data-2.0", Catalogued("hs-implicit-data-2.0"), {24000, 48000}},
    };
    for (const Device& device : devices) {
        SCOPED_TRACE(device.name);
        const DeviceReport report = InspectAsFile(device);
        ASSERT_EQ(report.result, "ok") << report.reason;
        const std::vector<PacketSizeReport>& sizes = report.audio->playbackSizes;
        for (const RateCase& c : kRateCases) {
            if (std::string(c.device) != device.name) continue;
            SCOPED_TRACE(c.rate);
            const auto entry = std::find_if(sizes.begin(), sizes.end(),
                                            [&](const PacketSizeReport& e) { return e.rate == c.rate; });
            ASSERT_NE(entry, sizes.end()) << "every offered rate has an entry";
            EXPECT_EQ(entry->result, c.result);
            EXPECT_NE(entry->reason.find(c.reason), std::string::npos) << entry->reason;
            EXPECT_EQ(entry->reason.empty(), entry->Accepted());
            EXPECT_EQ(entry->nominalBytes, c.nominalBytes);
            EXPECT_EQ(entry->alternateSetting != 0, entry->Accepted());
        }
    }
}

TEST(PacketSizeTable, TextAndJsonShowTheRefusal) {
    const DeviceReport report = InspectAsFile({"fs-speaker-1.0", SpeakerListing12And24k(), {}});
    ASSERT_EQ(report.result, "ok") << report.reason;
    std::ostringstream text;
    WriteReportText(report, text);
    EXPECT_NE(text.str().find("   24000         2    16  refused: STATUS_NOT_SUPPORTED, playback with explicit or "
                              "no feedback is sized by the driver's rate pattern table"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("   48000         2    16          1      192      188      196       196"),
              std::string::npos)
        << text.str();
    std::ostringstream json;
    WriteReportJson(report, json);
    for (const char* fragment : {"\"rate\": 12000,\n        \"channels\": 2,\n        \"containerBits\": 16,\n"
                                 "        \"result\": \"STATUS_NOT_SUPPORTED\",",
                                 "\"alternateSetting\": null,\n        \"nominalBytes\": null,",
                                 "\"result\": \"ok\",\n        \"reason\": \"\",\n        \"alternateSetting\": 1,"}) {
        EXPECT_NE(json.str().find(fragment), std::string::npos) << fragment << " in\n" << json.str();
    }
}

}  // namespace
}  // namespace brk7sim
