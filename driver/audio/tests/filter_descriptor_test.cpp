// The wave filter's description: pins per terminal, nodes per converter and unit, the render and
// capture chains as connections, the checks the kernel streaming layer makes on it, and the
// clean-up after every failure.
#include <algorithm>
#include <mutex>
#include <string>
#include <tuple>

#include "audio/filter_terminal_categories.h"
#include "base/driver_trace.h"
#include "filter_test_device.h"
#include "sim/audio_catalogue.h"
#include "sim/filter_check.h"
#include "sim/pool_control.h"
#include "sim/runtime.h"

namespace filtertest {
namespace {

using audio::Access;
using audio::FeatureControl;

// A connection end that is the filter itself carries PCFILTER_NODE as its node, and the number
// beside it is then a filter pin rather than a node pin. The expected chains below write such ends
// as kFilter.
constexpr ULONG kFilter = PCFILTER_NODE;

using Connection = std::tuple<ULONG, ULONG, ULONG, ULONG>;  // from node, from pin, to node, to pin

// Flattens the connection array into tuples in array order. A whole expected chain, order
// included, then compares with one EXPECT_EQ and prints readably when it fails.
std::vector<Connection> Connections(const PCFILTER_DESCRIPTOR& filter) {
    std::vector<Connection> connections;
    for (ULONG i = 0; i < filter.ConnectionCount; ++i) {
        const PCCONNECTION_DESCRIPTOR& c = filter.Connections[i];
        connections.emplace_back(c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin);
    }
    return connections;
}

// True when the node is either end of any connection. A node that is listed in the description but
// found here by neither end sits outside both chains.
bool NodeIsConnected(const PCFILTER_DESCRIPTOR& filter, ULONG node) {
    for (const Connection& c : Connections(filter)) {
        if (std::get<0>(c) == node || std::get<2>(c) == node) return true;
    }
    return false;
}

// Collects each node's Type pointer, not the GUID value. The comparisons below therefore need the
// descriptor to point at the very KSNODETYPE_ objects, not at copies of them.
std::vector<const GUID*> NodeTypes(const BuiltFilter& built) {
    std::vector<const GUID*> types;
    for (ULONG i = 0; i < built.Filter().NodeCount; ++i) types.push_back(built.Node(i).node.Type);
    return types;
}

// Joins every finding of the checker, one per line. An empty string means the description passed,
// and a failing EXPECT_EQ shows every finding at once.
std::string Problems(const PCFILTER_DESCRIPTOR& filter) {
    std::string joined;
    for (const std::string& problem : sim::portcls::CheckFilterDescriptor(filter)) joined += problem + "\n";
    return joined;
}

// The category expected for a categorised terminal type: the type is added to the first field and
// the other fields are fixed. For example, type 0x0301 adds 0x301 to 0xDFF219E0.
GUID TerminalCategoryGuid(ULONG terminalType) {
    return {0xDFF219E0 + terminalType, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
}

// Every virtual device users own gets a description the operating system accepts, whose
// streaming pins carry the record's ranges, and which frees completely.
TEST(FilterDescriptor, EveryCatalogueProfilePassesTheKernelStreamingChecks) {
    for (const audio::CatalogueEntry& entry : audio::Catalogue()) {
        SCOPED_TRACE(std::string(entry.name));
        ProfileHarness harness(entry.profile);
        harness.Start();
        // Start's ASSERTs return only from Start itself, so the fatal failure is checked here.
        // This stops the entry before it builds on a device that did not come up.
        if (testing::Test::HasFatalFailure()) return;
        // Usage is sampled before the inner block and again after it. BuiltFilter's destructor
        // runs at the block's end, so equal block and byte counts mean the free returned
        // everything the build took.
        const sim::pool::Usage before = sim::pool::Outstanding();
        {
            TestAutomationTables tables;
            BuiltFilter built(harness.Audio(), tables.Tables());
            ASSERT_EQ(built.status, STATUS_SUCCESS);
            EXPECT_EQ(Problems(built.Filter()), "");
            EXPECT_EQ(built.Filter().PinCount, harness.Audio().Entities().CountTerminals());
            EXPECT_EQ(built.Filter().AutomationTable, &tables.filter);
            ULONG streamingPins = 0;
            for (ULONG pin = 0; pin < built.Filter().PinCount; ++pin) {
                const KSPIN_DESCRIPTOR& ks = built.Pin(pin).pin.KsPinDescriptor;
                // Only sink pins stream; bridge pins stand for the analog ends and are skipped.
                if (ks.Communication != KSPIN_COMMUNICATION_SINK) continue;
                ++streamingPins;
                // Data flowing into the filter is render, so the pin must carry the playback
                // ranges; otherwise it must carry the capture ranges.
                const bool render = ks.DataFlow == KSPIN_DATAFLOW_IN;
                // The pin's ranges are compared as pointers, so the pin must use the record's own
                // arrays rather than copies of them.
                EXPECT_EQ(ks.DataRanges, render ? built.record.playbackRanges : built.record.captureRanges);
                EXPECT_EQ(ks.DataRangesCount,
                          render ? built.record.playbackRangeCount : built.record.captureRangeCount);
                EXPECT_GT(ks.DataRangesCount, 0u) << "pin " << pin << " offers nothing to stream";
            }
            // Each streaming interface of the profile must give exactly one sink pin.
            EXPECT_EQ(streamingPins, ULONG(entry.profile.streams.size()));
        }
        const sim::pool::Usage after = sim::pool::Outstanding();
        EXPECT_EQ(after.blocks, before.blocks);
        EXPECT_EQ(after.bytes, before.bytes);
    }
}

TEST(FilterDescriptor, TypicalDeviceAsTheOperatingSystemSeesIt) {
    ProfileHarness harness(TypicalDevice());
    harness.Start();
    TestAutomationTables tables;
    BuiltFilter built(harness.Audio(), tables.Tables());
    ASSERT_EQ(built.status, STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR& filter = built.Filter();
    EXPECT_EQ(filter.Version, 0u);
    // PinSize and NodeSize tell the port how far apart consecutive entries of Pins and Nodes lie.
    // Both arrays use 144-byte entries here.
    EXPECT_EQ(filter.PinSize, 144u);
    EXPECT_EQ(filter.NodeSize, 144u);
    EXPECT_EQ(filter.CategoryCount, 0u);
    EXPECT_EQ(filter.Categories, nullptr);

    // Pins in terminal order: IT 1, OT 3, IT 4, OT 6.
    struct PinExpectation {
        ULONG terminal;
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
        GUID category;
        ULONG instances;
    };
    // Terminals 1 and 6 are the USB streaming ends and become sink pins with KSCATEGORY_AUDIO and
    // one instance each. The speaker and the microphone become bridge pins with no instances and a
    // category derived from their terminal type.
    const PinExpectation pins[] = {
        {1, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, KSCATEGORY_AUDIO, 1},
        {3, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE, TerminalCategoryGuid(kSpeaker), 0},
        {4, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BRIDGE, TerminalCategoryGuid(kMicrophone), 0},
        {6, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, KSCATEGORY_AUDIO, 1},
    };
    ASSERT_EQ(filter.PinCount, ARRAYSIZE(pins));
    for (ULONG i = 0; i < filter.PinCount; ++i) {
        SCOPED_TRACE(i);
        const FilterElement& pin = built.Pin(i);
        const KSPIN_DESCRIPTOR& ks = pin.pin.KsPinDescriptor;
        // isPin and number give the element's own place in its array, and entity ties the pin back
        // to the terminal it was made from.
        EXPECT_EQ(pin.isPin, 1);
        EXPECT_EQ(pin.number, i);
        EXPECT_EQ(pin.entity->GetId(), pins[i].terminal);
        EXPECT_EQ(ks.DataFlow, pins[i].flow);
        EXPECT_EQ(ks.Communication, pins[i].communication);
        ASSERT_NE(ks.Category, nullptr);
        EXPECT_TRUE(IsEqualGUIDAligned(*ks.Category, pins[i].category));
        EXPECT_EQ(pin.pin.MaxGlobalInstanceCount, pins[i].instances);
        EXPECT_EQ(pin.pin.MaxFilterInstanceCount, pins[i].instances);
        EXPECT_EQ(pin.pin.MinFilterInstanceCount, 0u);
        EXPECT_EQ(pin.pin.AutomationTable, nullptr);
        EXPECT_EQ(ks.InterfacesCount, 0u);
        EXPECT_EQ(ks.MediumsCount, 0u);
        EXPECT_EQ(ks.Name, nullptr);
        EXPECT_EQ(pin.chainLink.Flink, nullptr) << "no link may outlive the build";
    }
    // The bridge pins carry the one analog range.
    for (ULONG i : {1u, 2u}) {
        const KSPIN_DESCRIPTOR& ks = built.Pin(i).pin.KsPinDescriptor;
        ASSERT_EQ(ks.DataRangesCount, 1u);
        const KSDATARANGE& range = *ks.DataRanges[0];
        EXPECT_EQ(range.FormatSize, sizeof(KSDATARANGE));
        EXPECT_EQ(range.Flags, 0u);
        EXPECT_TRUE(IsEqualGUIDAligned(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
        EXPECT_TRUE(IsEqualGUIDAligned(range.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
        EXPECT_TRUE(IsEqualGUIDAligned(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE));
    }

    // Nodes: ADC, DAC, then MUTE and VOLUME of unit 2 and of unit 5, with the miniport's tables.
    const std::vector<const GUID*> types = {&KSNODETYPE_ADC,  &KSNODETYPE_DAC,  &KSNODETYPE_MUTE,
                                            &KSNODETYPE_VOLUME, &KSNODETYPE_MUTE, &KSNODETYPE_VOLUME};
    EXPECT_EQ(NodeTypes(built), types);
    const PCAUTOMATION_TABLE* const automation[] = {nullptr, nullptr, &tables.mute, &tables.volume,
                                                    &tables.mute, &tables.volume};
    // The ADC and DAC have no unit entity, so node.entity is null for them and is mapped to 0. One
    // array then covers converters and unit nodes alike.
    const ULONG units[] = {0, 0, 2, 2, 5, 5};
    for (ULONG i = 0; i < filter.NodeCount; ++i) {
        SCOPED_TRACE(i);
        const FilterElement& node = built.Node(i);
        EXPECT_EQ(node.isPin, 0);
        EXPECT_EQ(node.number, i);
        EXPECT_EQ(node.node.AutomationTable, automation[i]);
        EXPECT_EQ(node.node.Flags, 0u);
        EXPECT_EQ(node.node.Name, nullptr);
        EXPECT_EQ(node.entity == nullptr ? 0u : node.entity->GetId(), units[i]);
    }

    // Capture: pin 2 -> ADC -> node 5 -> node 4 -> pin 3; render: pin 0 -> node 3 -> node 2 -> DAC -> pin 1.
    const std::vector<Connection> expected = {
        {kFilter, 2, 0, 1}, {0, 0, 5, 1}, {5, 0, 4, 1}, {4, 0, kFilter, 3},
        {kFilter, 0, 3, 1}, {3, 0, 2, 1}, {2, 0, 1, 1}, {1, 0, kFilter, 1},
    };
    EXPECT_EQ(Connections(filter), expected);
    EXPECT_EQ(Problems(filter), "");
}

// Each feature unit control group makes one node, in a fixed order; bass, mid, treble and bass
// boost share one TONE node, and controls without a node type get one device-specific node each.
TEST(FilterDescriptor, FeatureUnitNodeGroups) {
    struct Case {
        const char* name;
        audio::FeatureControls controls;
        std::vector<const GUID*> unitNodes;
    };
    // Read access alone is enough for a control to make its node, and an empty control list makes
    // no node at all.
    const Access read = Access::Read;
    // With every control, 15 controls give 12 nodes. Bass, mid, treble and bass boost fold into
    // one TONE node (4 become 1), and the five controls without a node type get one DEV_SPECIFIC
    // node each.
    const Case cases[] = {
        {"bass and treble", {{FeatureControl::Bass, read}, {FeatureControl::Treble, read}}, {&KSNODETYPE_TONE}},
        {"bass boost alone", {{FeatureControl::BassBoost, read}}, {&KSNODETYPE_TONE}},
        {"volume only", {{FeatureControl::Volume, Access::ReadWrite}}, {&KSNODETYPE_VOLUME}},
        {"nothing readable", {}, {}},
        {"every control",
         {{FeatureControl::Mute, read},
          {FeatureControl::Volume, read},
          {FeatureControl::Bass, read},
          {FeatureControl::Mid, read},
          {FeatureControl::Treble, read},
          {FeatureControl::GraphicEqualizer, read},
          {FeatureControl::AutomaticGain, read},
          {FeatureControl::Delay, read},
          {FeatureControl::BassBoost, read},
          {FeatureControl::Loudness, read},
          {FeatureControl::InputGain, read},
          {FeatureControl::InputGainPad, read},
          {FeatureControl::PhaseInverter, read},
          {FeatureControl::Underflow, read},
          {FeatureControl::Overflow, read}},
         {&KSNODETYPE_MUTE, &KSNODETYPE_VOLUME, &KSNODETYPE_TONE, &KSNODETYPE_EQUALIZER, &KSNODETYPE_AGC,
          &KSNODETYPE_DELAY, &KSNODETYPE_LOUDNESS, &KSNODETYPE_DEV_SPECIFIC, &KSNODETYPE_DEV_SPECIFIC,
          &KSNODETYPE_DEV_SPECIFIC, &KSNODETYPE_DEV_SPECIFIC, &KSNODETYPE_DEV_SPECIFIC}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Playback only: IT 1 -> FU 2 -> OT 3, so the DAC is node 0 and the unit's nodes follow.
        ProfileHarness harness(Release2Profile({Clock(Rates({48000})), Input(1, kUsbStreaming),
                                                Feature(2, 1, c.controls), Output(3, kSpeaker, 2)},
                                               {{1, 1, {Alternate(0x01, 2, 2, 16)}}}));
        harness.Start();
        TestAutomationTables tables;
        BuiltFilter built(harness.Audio(), tables.Tables());
        ASSERT_EQ(built.status, STATUS_SUCCESS);
        // The DAC is created first as node 0, and the unit's groups follow in their fixed order.
        std::vector<const GUID*> expected = {&KSNODETYPE_DAC};
        expected.insert(expected.end(), c.unitNodes.begin(), c.unitNodes.end());
        EXPECT_EQ(NodeTypes(built), expected);
        // Only mute and volume nodes name an automation table.
        for (ULONG i = 0; i < built.Filter().NodeCount; ++i) {
            const FilterElement& node = built.Node(i);
            // Only mute and volume nodes get a table, whichever other types the unit produces.
            const PCAUTOMATION_TABLE* table = node.node.Type == &KSNODETYPE_MUTE     ? &tables.mute
                                              : node.node.Type == &KSNODETYPE_VOLUME ? &tables.volume
                                                                                     : nullptr;
            EXPECT_EQ(node.node.AutomationTable, table) << "node " << i;
        }
        // The unit's nodes sit in the render chain in reverse creation order.
        const ULONG unitNodes = ULONG(c.unitNodes.size());
        std::vector<Connection> chain;
        ULONG previous = kFilter;
        ULONG previousPin = 0;
        // With n = 0 the body never runs, because 0 >= 1 is false, so the unsigned counter cannot
        // wrap. The filter pin then feeds the DAC directly.
        for (ULONG node = unitNodes; node >= 1; --node) {
            chain.emplace_back(previous, previousPin, node, 1);
            previous = node;
            previousPin = 0;
        }
        chain.emplace_back(previous, previousPin, 0, 1);
        chain.emplace_back(0, 0, kFilter, 1);
        EXPECT_EQ(Connections(built.Filter()), chain);
        EXPECT_EQ(Problems(built.Filter()), "");
    }
}

// A unit node joins a chain only after an element of its source; anything else leaves it
// without connections, and the description stays valid. (Selectors, like mixers, name no
// source the model follows.)
TEST(FilterDescriptor, UnitsWithoutAChainedSourceStayUnconnected) {
    struct Case {
        const char* name;
        audio::Entity unit;  // unit 7, placed before the output terminal
    };
    // 0x29 (kClockId) is the clock, not an audio element. 3 is the output terminal, which ends the
    // chain. 0x77 names no entity. 8 is the selector, whose listed source the model does not
    // follow.
    const Case cases[] = {
        {"source is a clock", Feature(7, kClockId, MuteAndVolume())},
        {"source is the chain's last element", Feature(7, 3, MuteAndVolume())},
        {"source is no entity", Feature(7, 0x77, MuteAndVolume())},
        {"source is a unit without a source", Feature(7, 8, MuteAndVolume())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The selector is the last entity and becomes node 5. Its source is the input terminal,
        // yet it gets no connection either.
        audio::OtherUnit selector;
        selector.kind = audio::OtherUnit::Kind::Selector;
        selector.id = 8;
        selector.sources = {1};
        ProfileHarness harness(Release2Profile({Clock(Rates({48000})), Input(1, kUsbStreaming),
                                                Feature(2, 1, MuteAndVolume()), c.unit, Output(3, kSpeaker, 2),
                                                selector},
                                               {{1, 1, {Alternate(0x01, 2, 2, 16)}}}));
        harness.Start();
        TestAutomationTables tables;
        BuiltFilter built(harness.Audio(), tables.Tables());
        ASSERT_EQ(built.status, STATUS_SUCCESS);
        // DAC, MUTE 2, VOLUME 2, MUTE 7, VOLUME 7, the selector.
        ASSERT_EQ(built.Filter().NodeCount, 6u);
        EXPECT_EQ(built.Node(3).entity->GetId(), 7u);
        EXPECT_FALSE(NodeIsConnected(built.Filter(), 3));
        EXPECT_FALSE(NodeIsConnected(built.Filter(), 4));
        // The render chain is the one unit 2 alone would give: pin 0, VOLUME (node 2), MUTE (node
        // 1), DAC, pin 1.
        const std::vector<Connection> render = {{kFilter, 0, 2, 1}, {2, 0, 1, 1}, {1, 0, 0, 1}, {0, 0, kFilter, 1}};
        EXPECT_EQ(Connections(built.Filter()), render);
        EXPECT_EQ(Problems(built.Filter()), "");
    }
}

// Descriptor order is not signal order: a unit listed before its source still joins the chain
// behind it.
TEST(FilterDescriptor, UnitListedBeforeItsSourceJoinsTheChain) {
    // The descriptor lists unit 7, whose source is unit 9, before unit 9 itself; the output
    // terminal takes unit 7.
    ProfileHarness harness(Release2Profile(
        {Clock(Rates({48000})), Input(1, kUsbStreaming), Feature(7, 9, {{FeatureControl::Bass, Access::Read}}),
         Output(3, kSpeaker, 7), Feature(9, 1, {{FeatureControl::Volume, Access::ReadWrite}})},
        {{1, 1, {Alternate(0x01, 2, 2, 16)}}}));
    harness.Start();
    TestAutomationTables tables;
    BuiltFilter built(harness.Audio(), tables.Tables());
    ASSERT_EQ(built.status, STATUS_SUCCESS);
    // Nodes are numbered in descriptor order, so unit 7's TONE is node 1 and unit 9's VOLUME is
    // node 2. Only the connections follow signal order.
    const std::vector<const GUID*> types = {&KSNODETYPE_DAC, &KSNODETYPE_TONE, &KSNODETYPE_VOLUME};
    EXPECT_EQ(NodeTypes(built), types);
    // IT 1 -> VOLUME (unit 9) -> TONE (unit 7) -> DAC -> OT 3.
    const std::vector<Connection> render = {{kFilter, 0, 2, 1}, {2, 0, 1, 1}, {1, 0, 0, 1}, {0, 0, kFilter, 1}};
    EXPECT_EQ(Connections(built.Filter()), render);
    EXPECT_EQ(Problems(built.Filter()), "");
}

TEST(FilterDescriptor, BridgePinCategoriesFollowTheTerminalType) {
    struct Case {
        USHORT terminalType;
        bool categorised;
    };
    // The cases probe both sides of each categorised range. The x00 value and the first value past
    // a range give no category, while the first and last values inside give one. The 0x01xx types
    // (0x0101 is kUsbStreaming), 0x0800 and 0xFFFF give none at all.
    const Case cases[] = {
        {0x0200, false}, {0x0201, true},  {0x0206, true},  {0x0207, false}, {0x0300, false}, {0x0301, true},
        {0x0307, true},  {0x0308, false}, {0x0401, true},  {0x0405, true},  {0x0406, false}, {0x0501, true},
        {0x0503, true},  {0x0504, false}, {0x0601, true},  {0x0607, true},  {0x0608, false}, {0x0701, true},
        {0x0713, true},  {0x0714, false}, {0x0100, false}, {0x0101, false}, {0x0800, false}, {0xFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terminalType);
        const GUID* category = TerminalTypeCategory(c.terminalType);
        // An ASSERT here stops a case whose presence is wrong before the category is dereferenced.
        ASSERT_EQ(category != nullptr, c.categorised);
        if (category != nullptr) {
            EXPECT_TRUE(IsEqualGUIDAligned(*category, TerminalCategoryGuid(c.terminalType)));
        }
    }

    // In a description: an undefined input type (0x0200) gives a bridge pin without category.
    ProfileHarness harness(Release2Profile({Clock(Rates({48000})), Input(4, 0x0200), Output(6, kUsbStreaming, 4)},
                                           {{6, 1, {Alternate(0x82, 2, 2, 16)}}}));
    harness.Start();
    TestAutomationTables tables;
    BuiltFilter built(harness.Audio(), tables.Tables());
    ASSERT_EQ(built.status, STATUS_SUCCESS);
    ASSERT_EQ(built.Filter().PinCount, 2u);
    const KSPIN_DESCRIPTOR& bridge = built.Pin(0).pin.KsPinDescriptor;
    EXPECT_EQ(bridge.Communication, KSPIN_COMMUNICATION_BRIDGE);
    EXPECT_EQ(bridge.Category, nullptr);
    // Capture only: the ADC follows the bridge pin.
    const std::vector<Connection> capture = {{kFilter, 0, 0, 1}, {0, 0, kFilter, 1}};
    EXPECT_EQ(Connections(built.Filter()), capture);
    EXPECT_EQ(Problems(built.Filter()), "");
}

// A second pin for the same end of a chain (here a second output jack fed by the same unit,
// and a second microphone) is described but kept out of the chains: chained behind the first,
// it would be connected pin to pin against its data flow.
TEST(FilterDescriptor, OnePinAtEachEndOfAChain) {
    ProfileHarness harness(Release2Profile(
        {Clock(Rates({48000})), Input(1, kUsbStreaming), Feature(2, 1, MuteAndVolume()), Output(3, kSpeaker, 2),
         Output(7, kHeadphones, 2), Input(4, kMicrophone), Input(8, kMicrophone), Output(6, kUsbStreaming, 4)},
        {{1, 1, {Alternate(0x01, 2, 2, 16)}}, {6, 1, {Alternate(0x82, 2, 2, 16)}}}));
    harness.Start();
    TestAutomationTables tables;
    BuiltFilter built(harness.Audio(), tables.Tables());
    ASSERT_EQ(built.status, STATUS_SUCCESS);
    ASSERT_EQ(built.Filter().PinCount, 6u);  // IT 1, OT 3, OT 7, IT 4, IT 8, OT 6
    // Pins 2 (OT 7) and 4 (IT 8) appear in no connection. Nodes here are ADC 0, DAC 1, MUTE 2 and
    // VOLUME 3.
    const std::vector<Connection> expected = {
        {kFilter, 3, 0, 1}, {0, 0, kFilter, 5},                                    // capture: IT 4 -> ADC -> OT 6
        {kFilter, 0, 3, 1}, {3, 0, 2, 1}, {2, 0, 1, 1}, {1, 0, kFilter, 1},  // render ends at OT 3
    };
    EXPECT_EQ(Connections(built.Filter()), expected);
    EXPECT_EQ(Problems(built.Filter()), "");
}

TEST(FilterDescriptor, FreeEmptiesTheRecordAndMayRepeat) {
    ProfileHarness harness(TypicalDevice());
    harness.Start();
    TestAutomationTables tables;
    FilterDescriptorRecord record{};
    const sim::pool::Usage before = sim::pool::Outstanding();
    ASSERT_EQ(harness.Audio().BuildFilterDescriptor(&record, tables.Tables()), STATUS_SUCCESS);
    // The build must draw from the pool, or the later return to the starting count would prove
    // nothing.
    EXPECT_GT(sim::pool::Outstanding().blocks, before.blocks);
    harness.Audio().FreeFilterDescriptor(&record);
    EXPECT_EQ(record.filter.PinCount, 0u);
    EXPECT_EQ(record.filter.Pins, nullptr);
    EXPECT_EQ(record.filter.Nodes, nullptr);
    EXPECT_EQ(record.filter.Connections, nullptr);
    EXPECT_EQ(record.playbackRanges, nullptr);
    EXPECT_EQ(record.captureRanges, nullptr);
    EXPECT_EQ(sim::pool::Outstanding().blocks, before.blocks);
    harness.Audio().FreeFilterDescriptor(&record);  // already empty: nothing to free twice
    // This call runs after the record is already empty, so a wrong result cannot leave the earlier
    // build's pool outstanding.
    EXPECT_EQ(harness.Audio().BuildFilterDescriptor(nullptr, tables.Tables()), STATUS_INVALID_PARAMETER);
}

// Every allocation of the build, the clock's range reply included, failing in turn: the build
// reports the shortage, leaves the record empty and returns all its pool.
TEST(FilterDescriptor, AllocationFailureAtEachStepFreesEverything) {
    ProfileHarness harness(TypicalDevice());
    harness.Start();
    TestAutomationTables tables;
    // A reference build supplies the full connection count, used to check the one build in the
    // loop that completes.
    FilterDescriptorRecord reference{};
    ASSERT_EQ(harness.Audio().BuildFilterDescriptor(&reference, tables.Tables()), STATUS_SUCCESS);
    const ULONG connections = reference.filter.ConnectionCount;
    harness.Audio().FreeFilterDescriptor(&reference);

    const sim::pool::Usage before = sim::pool::Outstanding();
    ULONG failures = 0;
    // Each pass injects a failure chosen by skip, builds into a fresh record and clears the
    // injection at once. FreeFilterDescriptor and later passes therefore allocate normally. The
    // first successful build ends the loop.
    for (ULONG skip = 0;; ++skip) {
        SCOPED_TRACE(skip);
        sim::pool::FailAllocation(kDriverPoolTag, skip);
        FilterDescriptorRecord record{};
        const NTSTATUS status = harness.Audio().BuildFilterDescriptor(&record, tables.Tables());
        sim::pool::ClearInjectedFailure();
        if (NT_SUCCESS(status)) {
            // The injected failure lay beyond the build: the full description.
            EXPECT_EQ(record.filter.ConnectionCount, connections);
            harness.Audio().FreeFilterDescriptor(&record);
            break;
        }
        ++failures;
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(record.filter.PinCount, 0u);
        EXPECT_EQ(record.filter.Pins, nullptr);
        EXPECT_EQ(record.filter.Nodes, nullptr);
        EXPECT_EQ(record.filter.Connections, nullptr);
        EXPECT_EQ(record.playbackRanges, nullptr);
        EXPECT_EQ(record.captureRanges, nullptr);
        const sim::pool::Usage after = sim::pool::Outstanding();
        EXPECT_EQ(after.blocks, before.blocks);
        EXPECT_EQ(after.bytes, before.bytes);
        // The bound keeps a build that never succeeds from looping forever.
        ASSERT_LT(skip, 100u) << "the build never succeeded";
    }
    // Two range arrays and their clock replies, pins, nodes and connections.
    EXPECT_GE(failures, 7u);
}

// The diagnostic trace walks both chains in order.
class TraceLines {
public:
    // The sink is hooked up before tracing starts, so no line printed from the start onward is
    // lost.
    TraceLines() {
        sim::SetDebugPrintSink(&TraceLines::Sink, this);
        TraceStart(nullptr, nullptr);
    }
    ~TraceLines() {
        // Tracing stops before the sink is unhooked, so no line can reach this object once it is
        // gone.
        TraceStop();
        sim::SetDebugPrintSink(nullptr, nullptr);
    }
    // Returns copies of the lines containing the text, in arrival order, under the same lock that
    // the sink writes with.
    std::vector<std::string> Matching(const std::string& text) {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::string> found;
        for (const std::string& line : m_lines) {
            if (line.find(text) != std::string::npos) found.push_back(line);
        }
        return found;
    }

private:
    // The sink may be called while Matching reads, so each append takes the lock. The context is
    // the TraceLines that registered itself.
    static void Sink(void* context, ULONG, const char* line) {
        auto* self = static_cast<TraceLines*>(context);
        std::lock_guard<std::mutex> guard(self->m_lock);
        self->m_lines.emplace_back(line);
    }
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

TEST(FilterDescriptor, TraceNamesTheChainsInOrder) {
    ProfileHarness harness(TypicalDevice());
    harness.Start();
    TestAutomationTables tables;
    // Declared before BuiltFilter, so the sink is in place before the build and, destroyed after
    // it, also outlives the free.
    TraceLines trace;
    BuiltFilter built(harness.Audio(), tables.Tables());
    ASSERT_EQ(built.status, STATUS_SUCCESS);
    const std::vector<std::string> capture = trace.Matching("capture chain");
    // The capture walk is pin 2, the ADC (node 0), unit 5's VOLUME (node 5), its MUTE (node 4) and
    // pin 3. Each line must contain its entry.
    const std::vector<std::string> expected = {"pin 2", "node 0 ADC", "node 5 VOLUME Feature(5)",
                                               "node 4 MUTE Feature(5)", "pin 3"};
    ASSERT_EQ(capture.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NE(capture[i].find(expected[i]), std::string::npos) << capture[i];
    }
    // The render walk is likewise five lines: pin 0, nodes 3, 2 and 1 (the DAC), and pin 1.
    EXPECT_EQ(trace.Matching("render chain").size(), 5u);
}

}  // namespace
}  // namespace filtertest
