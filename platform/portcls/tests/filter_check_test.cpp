// The kernel streaming checks of a filter description: a sound description passes, and each
// kind of fault, put into it alone, is reported.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim/filter_check.h"

namespace {

// A render filter: streaming input pin 0 -> VOLUME node 0 -> DAC node 1 -> speaker pin 1, and a
// streaming output pin 2 that joins nothing. Pin 0 offers two wave ranges, the second followed
// by the signal processing mode attribute list.
struct TestFilter {
    TestFilter() {
        // Both wave ranges get the same fields: 2 channels, 16 to 24 bits and 44100 to 48000 Hz. A
        // fault case can then break one of them and leave the other whole.
        for (KSDATARANGE_AUDIO* range : {&wide, &narrow}) {
            range->DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
            range->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
            range->DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            range->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
            range->MaximumChannels = 2;
            range->MinimumBitsPerSample = 16;
            range->MaximumBitsPerSample = 24;
            range->MinimumSampleFrequency = 44100;
            range->MaximumSampleFrequency = 48000;
        }
        // Only the second range carries KSDATARANGE_ATTRIBUTES, which tells the checker that the
        // next entry of the range list is a KSATTRIBUTE_LIST rather than a data range. That is why
        // two ranges take three entries.
        narrow.DataRange.Flags = KSDATARANGE_ATTRIBUTES;
        // The speaker pin's range is a bare KSDATARANGE with an analog subtype. The 88-byte audio
        // size is asked only of wave format ranges, so its plain size passes; dropping it to 32 is
        // reported.
        bridge.FormatSize = sizeof(KSDATARANGE);
        bridge.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        bridge.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
        bridge.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
        // The single attribute names the signal processing mode with no flags; its Size must be
        // sizeof(KSATTRIBUTE), as the "Size 16" case shows.
        attribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
        attributes[0] = &attribute;
        attributeList = {1, attributes};
        streamingRanges[0] = &wide.DataRange;
        streamingRanges[1] = &narrow.DataRange;
        // The attribute list sits in the range array under a data range pointer type; the checker
        // tells it apart only by the flag on the entry before it.
        streamingRanges[2] = reinterpret_cast<PKSDATARANGE>(&attributeList);
        bridgeRanges[0] = &bridge;

        // One get/set volume property with no handler. The checker looks at the item size, at the
        // count against the table pointer and at the set pointer, as the last three fault cases
        // show.
        volumeItem = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                      PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET, nullptr};
        volumeTable.PropertyItemSize = sizeof(PCPROPERTY_ITEM);
        volumeTable.PropertyCount = 1;
        volumeTable.Properties = &volumeItem;

        // Pin 0 counts all three entries, the attribute list included; with a count of 2 the flag
        // on the narrow range would point past the list.
        Streaming(pins[0], KSPIN_DATAFLOW_IN, 3, streamingRanges);
        // The bridge pin gets no instance counts and no category, unlike the two streaming pins,
        // and the sound description still passes.
        KSPIN_DESCRIPTOR& speaker = pins[1].KsPinDescriptor;
        speaker.DataRangesCount = 1;
        speaker.DataRanges = bridgeRanges;
        speaker.DataFlow = KSPIN_DATAFLOW_OUT;
        speaker.Communication = KSPIN_COMMUNICATION_BRIDGE;
        // Zero ranges with a null list pass because the count is zero. The pin is also left out of
        // every connection, which is not reported.
        Streaming(pins[2], KSPIN_DATAFLOW_OUT, 0, nullptr);

        nodes[0].Type = &KSNODETYPE_VOLUME;
        nodes[0].AutomationTable = &volumeTable;
        nodes[1].Type = &KSNODETYPE_DAC;
        // The fields run FromNode, FromNodePin, ToNode, ToNodePin. PCFILTER_NODE makes the pin
        // number a filter pin. On a topology node, pin 0 is the output and pin 1 the input, so
        // this runs filter pin 0 into node 0's input.
        connections[0] = {PCFILTER_NODE, 0, 0, 1};
        connections[1] = {0, 0, 1, 1};
        // This ends at filter pin 1, which must flow out of the filter, while the first connection
        // must start at a pin that flows in; the two data flow cases swap these.
        connections[2] = {1, 0, PCFILTER_NODE, 1};

        // PinSize and NodeSize are the strides the checker steps by through the tables, not only
        // minimum sizes; SoundDescriptionPasses uses a wider stride.
        filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
        filter.PinCount = 3;
        filter.Pins = pins;
        filter.NodeSize = sizeof(PCNODE_DESCRIPTOR);
        filter.NodeCount = 2;
        filter.Nodes = nodes;
        filter.ConnectionCount = 3;
        filter.Connections = connections;
    }
    // Copying is refused because every pointer in filter, pins, ranges and tables aims at this
    // object's own members, so a copy would still point into the original.
    TestFilter(const TestFilter&) = delete;
    TestFilter& operator=(const TestFilter&) = delete;

    // Makes a streaming pin with one instance at most, sink communication, the audio category and
    // the given range list, which may be null only when rangeCount is 0.
    static void Streaming(PCPIN_DESCRIPTOR& pin, KSPIN_DATAFLOW flow, ULONG rangeCount, const PKSDATARANGE* ranges) {
        pin.MaxGlobalInstanceCount = 1;
        pin.MaxFilterInstanceCount = 1;
        pin.KsPinDescriptor.DataFlow = flow;
        pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
        pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
        pin.KsPinDescriptor.DataRangesCount = rangeCount;
        pin.KsPinDescriptor.DataRanges = ranges;
    }

    KSDATARANGE_AUDIO wide{};
    KSDATARANGE_AUDIO narrow{};
    KSDATARANGE bridge{};
    KSATTRIBUTE attribute{};
    PKSATTRIBUTE attributes[1]{};
    KSATTRIBUTE_LIST attributeList{};
    PKSDATARANGE streamingRanges[3]{};
    PKSDATARANGE bridgeRanges[1]{};
    PCPROPERTY_ITEM volumeItem{};
    PCAUTOMATION_TABLE volumeTable{};
    PCPIN_DESCRIPTOR pins[3]{};
    PCNODE_DESCRIPTOR nodes[2]{};
    PCCONNECTION_DESCRIPTOR connections[3]{};
    PCFILTER_DESCRIPTOR filter{};
};

// Each problem becomes one line, so an empty string means the checker found nothing, and a failing
// expectation prints every problem at once.
std::string Joined(const std::vector<std::string>& problems) {
    std::string joined;
    for (const std::string& problem : problems) joined += problem + "\n";
    return joined;
}

TEST(FilterCheck, SoundDescriptionPasses) {
    TestFilter test;
    EXPECT_EQ(Joined(sim::portcls::CheckFilterDescriptor(test.filter)), "");
    // Pins, nodes and connections are all optional.
    const PCFILTER_DESCRIPTOR empty{};
    // Zero counts with null tables pass; the "counted but missing" cases show that a null table is
    // reported only when its count is not zero.
    EXPECT_EQ(Joined(sim::portcls::CheckFilterDescriptor(empty)), "");
    // A larger stride than the framework's own structures is fine, as long as it keeps alignment.
    struct WidePin {
        PCPIN_DESCRIPTOR pin;
        ULONGLONG extra[4];
    } widePins[3] = {};
    // WidePin is at least 32 bytes wider than a pin descriptor, and like any sizeof it is a
    // multiple of its own alignment. With the pins copied in and Pins aimed at the first, the
    // checker reaches pins 1 and 2 only by stepping PinSize bytes.
    for (int i = 0; i < 3; ++i) widePins[i].pin = test.pins[i];
    test.filter.Pins = &widePins[0].pin;
    test.filter.PinSize = sizeof(WidePin);
    EXPECT_EQ(Joined(sim::portcls::CheckFilterDescriptor(test.filter)), "");
}

// One way to break the sound filter: inject changes a single thing in a freshly built TestFilter,
// and name labels the trace.
struct FaultCase {
    const char* name;
    std::function<void(TestFilter&)> inject;
    const char* reported;  // a part of the problem line
};

TEST(FilterCheck, EachFaultIsReported) {
    // Each case expects a substring of one problem line, so any further problems the same change
    // sets off do not fail it. For example, a maximum rate of 8000 under a minimum of 44100 gives
    // "sample frequencies 44100 to 8000".
    const FaultCase cases[] = {
        {"pin size below a pin descriptor", [](TestFilter& t) { t.filter.PinSize = 64; }, "PinSize 64 is below"},
        {"misaligned pin size", [](TestFilter& t) { t.filter.PinSize = 116; }, "PinSize 116 is not a multiple"},
        {"pins counted but missing", [](TestFilter& t) { t.filter.Pins = nullptr; }, "no Pin table"},
        {"node size below a node descriptor", [](TestFilter& t) { t.filter.NodeSize = 16; }, "NodeSize 16 is below"},
        {"nodes counted but missing", [](TestFilter& t) { t.filter.Nodes = nullptr; }, "no Node table"},
        {"connections counted but missing", [](TestFilter& t) { t.filter.Connections = nullptr; },
         "no connection table"},
        {"categories counted but missing", [](TestFilter& t) { t.filter.CategoryCount = 1; }, "no category table"},
        {"connection to a pin that does not exist", [](TestFilter& t) { t.connections[2].ToNodePin = 7; },
         "ends at pin 7; the filter has 3 pins"},
        {"connection from a node that does not exist", [](TestFilter& t) { t.connections[1].FromNode = 5; },
         "starts at node 5; the filter has 2 nodes"},
        {"connection leaving a node by an input", [](TestFilter& t) { t.connections[1].FromNodePin = 1; },
         "not from its output pin 0"},
        {"connection entering a node at its output", [](TestFilter& t) { t.connections[1].ToNodePin = 0; },
         "at its output pin 0"},
        {"connection out of an output pin", [](TestFilter& t) { t.connections[0].FromNodePin = 1; },
         "starts at pin 1 against the pin's data flow"},
        {"connection into an input pin", [](TestFilter& t) { t.connections[2].ToNodePin = 0; },
         "ends at pin 0 against the pin's data flow"},
        {"node joined to itself", [](TestFilter& t) { t.connections[1].ToNode = 0; }, "joins node 0 to itself"},
        {"node without type", [](TestFilter& t) { t.nodes[1].Type = nullptr; }, "node 1 has no type"},
        {"node of an unknown type", [](TestFilter& t) { t.nodes[1].Type = &KSDATAFORMAT_SUBTYPE_PCM; },
         "node 1 has an unknown type {00000001-0000-0010-8000-00AA00389B71}"},
        {"ranges counted but missing", [](TestFilter& t) { t.pins[1].KsPinDescriptor.DataRanges = nullptr; },
         "pin 1 counts 1 data ranges but has no data range list"},
        {"null range pointer", [](TestFilter& t) { t.streamingRanges[0] = nullptr; },
         "pin 0 data range 0 is a null pointer"},
        {"range smaller than a data range", [](TestFilter& t) { t.bridge.FormatSize = 32; },
         "pin 1 data range 0 has FormatSize 32"},
        {"wave range without the audio fields", [](TestFilter& t) { t.wide.DataRange.FormatSize = 64; },
         "wave format range of FormatSize 64, not 88"},
        {"bits upside down", [](TestFilter& t) { t.wide.MinimumBitsPerSample = 32; },
         "pin 0 data range 0 has bits per sample 32 to 24"},
        {"rates upside down", [](TestFilter& t) { t.wide.MaximumSampleFrequency = 8000; },
         "pin 0 data range 0 has sample frequencies 44100 to 8000"},
        {"attributes announced after a middle range",
         [](TestFilter& t) { t.wide.DataRange.Flags = KSDATARANGE_ATTRIBUTES; },
         "pin 0 data range 0 carries attributes but is not the last range"},
        {"attributes announced after the last entry",
         [](TestFilter& t) { t.pins[0].KsPinDescriptor.DataRangesCount = 2; },
         "announces an attribute list after the last entry"},
        {"attribute list that is null", [](TestFilter& t) { t.streamingRanges[2] = nullptr; },
         "attribute list (entry 2) is a null pointer"},
        {"attribute list without attributes", [](TestFilter& t) { t.attributeList.Count = 0; },
         "attribute list (entry 2) holds no attribute"},
        {"attribute list without its table", [](TestFilter& t) { t.attributeList.Attributes = nullptr; },
         "attribute list (entry 2) has no attribute table"},
        {"null attribute", [](TestFilter& t) { t.attributes[0] = nullptr; }, "pin 0 attribute 0 is a null pointer"},
        {"attribute of the wrong size", [](TestFilter& t) { t.attribute.Size = 16; },
         "pin 0 attribute 0 has Size 16"},
        {"data flow out of range", [](TestFilter& t) { t.pins[2].KsPinDescriptor.DataFlow = KSPIN_DATAFLOW(0); },
         "pin 2 has data flow 0"},
        {"communication out of range",
         [](TestFilter& t) { t.pins[2].KsPinDescriptor.Communication = KSPIN_COMMUNICATION(7); },
         "pin 2 has communication 7"},
        {"interfaces counted but missing", [](TestFilter& t) { t.pins[0].KsPinDescriptor.InterfacesCount = 1; },
         "pin 0 counts 1 interfaces"},
        {"mediums counted but missing", [](TestFilter& t) { t.pins[0].KsPinDescriptor.MediumsCount = 2; },
         "pin 0 counts 2 mediums"},
        {"more instances needed than allowed", [](TestFilter& t) { t.pins[0].MinFilterInstanceCount = 2; },
         "pin 0 needs 2 instances but allows only 1"},
        {"properties counted but missing", [](TestFilter& t) { t.volumeTable.Properties = nullptr; },
         "node 0: 1 property items but no property table"},
        {"property items too small", [](TestFilter& t) { t.volumeTable.PropertyItemSize = 8; },
         "node 0: property item size 8"},
        {"property item without set", [](TestFilter& t) { t.volumeItem.Set = nullptr; },
         "node 0: property item 0 names no property set"},
    };
    for (const FaultCase& c : cases) {
        // Any failure inside this loop iteration is labelled with the case name.
        SCOPED_TRACE(c.name);
        // A fresh filter for each case keeps one injected change from leaking into the next.
        TestFilter test;
        c.inject(test);
        const std::string problems = Joined(sim::portcls::CheckFilterDescriptor(test.filter));
        // On a miss, the whole problem list is printed, showing what was reported instead.
        EXPECT_NE(problems.find(c.reported), std::string::npos) << problems;
    }
}

}  // namespace
