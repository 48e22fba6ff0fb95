// The wave filter in the inspector's report: what the driver describes to Windows for a device,
// in the report, the text and the JSON.
#include <gtest/gtest.h>

#include <sstream>

#include "device_inspection.h"
#include "report_json.h"
#include "report_text.h"
#include "sim/audio_catalogue.h"

namespace brk7sim {
namespace {

DeviceReport InspectCatalogue(const char* name) {
    const sim::audio::CatalogueEntry* entry = sim::audio::FindProfile(name);
    EXPECT_NE(entry, nullptr) << name;
    return entry != nullptr ? InspectProfile(entry->profile, InspectOptions{}) : DeviceReport{};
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
