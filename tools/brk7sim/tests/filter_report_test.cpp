// The wave filter in the inspector's report: what the driver describes to Windows for a device,
// in the report, the text and the JSON.
#include <gtest/gtest.h>

#include <sstream>

#include "device_inspection.h"
#include "report_json.h"
#include "report_text.h"
#include "sim/audio_catalogue.h"
#include "sim/audio_descriptor_builder.h"

namespace brk7sim {
namespace {

DeviceReport InspectCatalogue(const char* name, const InspectOptions& options = {}) {
    const sim::audio::CatalogueEntry* entry = sim::audio::FindProfile(name);
    EXPECT_NE(entry, nullptr) << name;
    return entry != nullptr ? InspectProfile(entry->profile, options) : DeviceReport{};
}

std::string Text(const DeviceReport& report) {
    std::ostringstream text;
    WriteReportText(report, text);
    return text.str();
}

std::string Json(const DeviceReport& report) {
    std::ostringstream json;
    WriteReportJson(report, json);
    return json.str();
}

std::string Ends(const FilterConnectionReport& c) {
    auto end = [](const std::optional<uint32_t>& node, uint32_t pin) {
        return node ? "node " + std::to_string(*node) : "pin " + std::to_string(pin);
    };
    return end(c.fromNode, c.fromPin) + " -> " + end(c.toNode, c.toPin);
}

// The asynchronous DAC: streaming pin -> VOLUME -> MUTE -> DAC -> headphone jack.
TEST(FilterReport, AsyncDacDescription) {
    const DeviceReport report = InspectCatalogue("hs-async-dac-2.0");
    ASSERT_EQ(report.result, "ok") << report.reason;
    ASSERT_TRUE(report.filter.has_value());
    const FilterReport& filter = *report.filter;
    EXPECT_EQ(filter.result, "ok");
    EXPECT_TRUE(filter.problems.empty());

    ASSERT_EQ(filter.pins.size(), 2u);
    const FilterPinReport& streaming = filter.pins[0];
    EXPECT_EQ(streaming.terminalId, 0x01u);
    EXPECT_EQ(streaming.dataFlow, "in");
    EXPECT_EQ(streaming.communication, "sink");
    EXPECT_EQ(streaming.category, "AUDIO");
    EXPECT_EQ(streaming.maxInstances, 1u);
    // 16, 24 and 32-bit stereo alternate settings, widest first, on the clock's 44.1-192 kHz.
    ASSERT_EQ(streaming.ranges.size(), 3u);
    const uint32_t bits[] = {32, 24, 16};
    for (size_t i = 0; i < 3; ++i) {
        const FilterRangeReport& range = streaming.ranges[i];
        EXPECT_TRUE(range.wave);
        EXPECT_EQ(range.subFormat, "PCM");
        EXPECT_EQ(range.maximumChannels, 2u);
        EXPECT_EQ(range.maximumBits, bits[i]);
        EXPECT_EQ(range.minimumRate, 44100u);
        EXPECT_EQ(range.maximumRate, 192000u);
    }
    EXPECT_EQ(streaming.attributes, std::vector<std::string>{"SIGNALPROCESSING_MODE"});

    const FilterPinReport& jack = filter.pins[1];
    EXPECT_EQ(jack.terminalId, 0x14u);
    EXPECT_EQ(jack.dataFlow, "out");
    EXPECT_EQ(jack.communication, "bridge");
    EXPECT_EQ(jack.category, "Headphones (0x0302)");
    ASSERT_EQ(jack.ranges.size(), 1u);
    EXPECT_EQ(jack.ranges[0].subFormat, "ANALOG");
    EXPECT_FALSE(jack.ranges[0].wave);

    ASSERT_EQ(filter.nodes.size(), 3u);
    EXPECT_EQ(filter.nodes[0].type, "DAC");
    EXPECT_FALSE(filter.nodes[0].unitId.has_value());
    EXPECT_EQ(filter.nodes[1].type, "MUTE");
    EXPECT_EQ(filter.nodes[2].type, "VOLUME");
    EXPECT_EQ(filter.nodes[2].unitId, 0x0Au);
    std::vector<std::string> connections;
    for (const FilterConnectionReport& c : filter.connections) connections.push_back(Ends(c));
    const std::vector<std::string> expected = {"pin 0 -> node 2", "node 2 -> node 1", "node 1 -> node 0",
                                               "node 0 -> pin 1"};
    EXPECT_EQ(connections, expected);

    std::ostringstream text;
    WriteReportText(report, text);
    EXPECT_NE(text.str().find("Wave filter: 2 pins, 3 nodes, 4 connections; the kernel streaming checks pass"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("PCM, 2 channels, 32 bits, 44100 to 192000 Hz"), std::string::npos);
    EXPECT_NE(text.str().find("node 2 -> node 1"), std::string::npos);
}

// The multichannel interface: the capture chain through the ADC, its extension and mixer units
// as device-specific nodes without connections, and the JSON keys.
TEST(FilterReport, MultichannelInterfaceJson) {
    const DeviceReport report = InspectCatalogue("hs-multichannel-2.0");
    ASSERT_EQ(report.result, "ok") << report.reason;
    std::ostringstream json;
    WriteReportJson(report, json);
    const std::string text = json.str();
    for (const char* fragment : {"\"filter\": {", "\"result\": \"ok\"", "\"problems\": []",
                                 "\"category\": \"Line connector (0x0603)\"", "\"unitId\": null",
                                 "\"from\": {", "\"maximumChannels\": null"}) {
        EXPECT_NE(text.find(fragment), std::string::npos) << fragment << " in\n" << text;
    }
    ASSERT_TRUE(report.filter.has_value());
    const FilterReport& filter = *report.filter;
    // Pins: IT 1 (streaming), IT 2 (line in), OT 0x14 (line out), OT 0x15 (streaming).
    ASSERT_EQ(filter.pins.size(), 4u);
    EXPECT_EQ(filter.pins[3].dataFlow, "out");
    EXPECT_EQ(filter.pins[3].communication, "sink");
    ASSERT_FALSE(filter.pins[3].ranges.empty());
    EXPECT_EQ(filter.pins[3].ranges[0].maximumChannels, 8u);
    // ADC, DAC, MUTE and VOLUME of unit 0x0A, the extension unit and the mixer.
    std::vector<std::string> types;
    for (const FilterNodeReport& node : filter.nodes) types.push_back(node.type);
    const std::vector<std::string> expectedTypes = {"ADC", "DAC", "MUTE", "VOLUME", "DEV_SPECIFIC", "DEV_SPECIFIC"};
    EXPECT_EQ(types, expectedTypes);
    std::vector<std::string> connections;
    for (const FilterConnectionReport& c : filter.connections) connections.push_back(Ends(c));
    const std::vector<std::string> expected = {"pin 1 -> node 0", "node 0 -> pin 3",  // capture
                                               "pin 0 -> node 3", "node 3 -> node 2", "node 2 -> node 1",
                                               "node 1 -> pin 2"};
    EXPECT_EQ(connections, expected);
}

// A device that is not output-only runs at one rate from its start, and its streaming pins offer
// only that rate: the filter is the one of the rate a start settles on. The duplex interface's
// clock offers 44100 to 96000 Hz; the DAC is output-only.
TEST(FilterReport, ShownAtTheRateAStartSettlesOn) {
    struct Case {
        const char* what;
        const char* profile;
        std::optional<ULONG> requested;
        std::optional<uint32_t> rate;
        const char* from;
        uint32_t minimumRate, maximumRate;  // of every streaming range
        const char* text;
    };
    const Case cases[] = {
        {"nothing stored", "hs-implicit-data-2.0", std::nullopt, 44100u, "default", 44100, 44100,
         "current sample rate 44100 Hz: what a start settles on with no rate stored"},
        {"a supported rate stored", "hs-implicit-data-2.0", 96000u, 96000u, "requested", 96000, 96000,
         "current sample rate 96000 Hz, as --current-rate asked"},
        {"an unsupported rate stored", "hs-implicit-data-2.0", 192000u, 44100u, "lowest", 44100, 44100,
         "the device does not support 192000 Hz, so a start settles on its lowest rate"},
        {"output-only", "hs-async-dac-2.0", std::nullopt, std::nullopt, "noFixedRate", 44100, 192000,
         "no current sample rate: an output-only device's streams choose the rate\n"},
        {"output-only, a rate asked", "hs-async-dac-2.0", 96000u, std::nullopt, "noFixedRate", 44100, 192000,
         "(--current-rate does not apply)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InspectOptions options;
        options.currentRate = c.requested;
        const DeviceReport report = InspectCatalogue(c.profile, options);
        ASSERT_EQ(report.result, "ok") << report.reason;
        ASSERT_TRUE(report.filter.has_value());
        EXPECT_EQ(report.filter->currentRate, c.rate);
        EXPECT_EQ(report.filter->currentRateFrom, c.from);
        size_t waveRanges = 0;
        for (const FilterPinReport& pin : report.filter->pins) {
            for (const FilterRangeReport& range : pin.ranges) {
                if (!range.wave) continue;
                ++waveRanges;
                EXPECT_EQ(range.minimumRate, c.minimumRate) << "pin " << pin.number;
                EXPECT_EQ(range.maximumRate, c.maximumRate) << "pin " << pin.number;
            }
        }
        EXPECT_GT(waveRanges, 0u);
        EXPECT_NE(Text(report).find(c.text), std::string::npos) << Text(report);
        const std::string json = Json(report);
        const std::string rate = c.rate ? std::to_string(*c.rate) : "null";
        EXPECT_NE(json.find("\"currentSampleRate\": " + rate + ","), std::string::npos) << json;
        EXPECT_NE(json.find(std::string("\"currentSampleRateFrom\": \"") + c.from + "\""), std::string::npos);
    }
}

// The DAC exported to a file whose first alternate setting's format type descriptor says type II
// while its general descriptor says type I: the report shows the disagreement instead of sizes
// the descriptor does not have, and the filter leaves the setting out.
TEST(FilterReport, ASettingWhoseDescriptorsDisagreeOnTheFormatTypeIsShownAsNotUsed) {
    const sim::audio::CatalogueEntry* entry = sim::audio::FindProfile("hs-async-dac-2.0");
    ASSERT_NE(entry, nullptr);
    std::vector<UCHAR> blob = sim::audio::SysfsDescriptors(entry->profile);
    bool streaming = false;
    bool patched = false;
    for (size_t at = 0; at + 2 < blob.size() && blob[at] >= 2 && !patched; at += blob[at]) {
        if (blob[at + 1] == 0x04) streaming = blob[at + 6] == 0x02;  // interface: audio streaming?
        if (streaming && blob[at + 1] == 0x24 && blob[at + 2] == 0x02) {
            ASSERT_EQ(blob[at + 3], 1) << "a type I format type descriptor";
            blob[at + 3] = 2;
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    InspectOptions options;
    options.clockRates = {44100, 48000, 88200, 96000, 176400, 192000};
    const BlobInspection inspection = InspectBlob(blob, options);
    ASSERT_TRUE(std::holds_alternative<DeviceReport>(inspection)) << std::get<std::string>(inspection);
    const DeviceReport& report = std::get<DeviceReport>(inspection);
    ASSERT_EQ(report.result, "ok") << report.reason;
    ASSERT_FALSE(report.audio->streams.empty());
    const AlternateReport& alternate = report.audio->streams[0].alternates[0];
    EXPECT_EQ(alternate.formatType, 1u);
    EXPECT_EQ(alternate.descriptorFormatType, 2u);
    EXPECT_FALSE(alternate.typeI);
    EXPECT_TRUE(report.audio->streams[0].alternates[1].typeI);
    const std::string text = Text(report);
    EXPECT_NE(text.find("alternate setting 1: format type 1 in the general descriptor but 2 in the format type "
                        "descriptor: not type I, so the driver neither selects nor offers it"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("0-byte subslots"), std::string::npos) << text;
    EXPECT_NE(Json(report).find("\"descriptorFormatType\": 2,\n"), std::string::npos);
    ASSERT_FALSE(report.filter->pins.empty());
    EXPECT_EQ(report.filter->pins[0].ranges.size(), 2u) << "the 24 and 32-bit settings only";
}

// Before the device is configured there is no filter, and the JSON says so.
TEST(FilterReport, NoFilterWithoutAConfiguredDevice) {
    DeviceReport report;
    report.result = "STATUS_NOT_SUPPORTED";
    report.reason = "Initialize failed";
    std::ostringstream json;
    WriteReportJson(report, json);
    EXPECT_NE(json.str().find("\"filter\": null"), std::string::npos) << json.str();
    std::ostringstream text;
    WriteReportText(report, text);
    EXPECT_EQ(text.str().find("Wave filter"), std::string::npos);
}

}  // namespace
}  // namespace brk7sim
