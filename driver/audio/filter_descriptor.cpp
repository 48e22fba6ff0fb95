// The wave filter's description, built from the entity model:
//
//   render:  streaming input pin -> unit nodes -> DAC -> bridge output pin
//   capture: bridge input pin -> ADC -> unit nodes -> streaming output pin
//
// Pins are numbered in terminal order, nodes in creation order (ADC, DAC, then the units' nodes
// in entity order). The two chains are lists strung through the elements' chain links while
// the description is built; each unit node is inserted directly after the element of its
// source, and the connections follow the finished chains.
//
// Each end of a chain holds one pin: a second streaming input, bridge output, bridge input or
// streaming output terminal would otherwise be connected pin to pin against its data flow (and
// the one converter node of a direction would have to sit in two places at once). Such pins
// are described but stay out of the chains, and so do the unit nodes that hang off them.
#include "filter_descriptor.h"

#include "usb_audio_client.h"

#include "audio/audio_descriptors.h"
#include "audio/audio_feature_unit.h"
#include "audio/audio_terminal.h"
#include "audio/filter_terminal_categories.h"
#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"

namespace {

constexpr USHORT kUsbStreamingTerminal = 0x0101;
constexpr ULONG kElementBytes = sizeof(FilterElement);
constexpr ULONG kNodeSourcePin = 0;       // a node's output
constexpr ULONG kNodeDestinationPin = 1;  // a node's input
constexpr ULONG kStreamingPinInstances = 1;
constexpr ULONG kEntityNameBytes = 32;

// Spelled out rather than copied from the header's constants: the kernel runs no static
// constructors, so constant data may only hold values the compiler knows.
constexpr GUID kAudioMajorFormat = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kAnalogSubFormat = {0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
constexpr GUID kNoSpecifier = {0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// What every bridge pin carries: analog audio outside the computer. Driver-lifetime constant
// data; the framework only reads through these pointers.
constexpr KSDATARANGE kBridgePinRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, kAudioMajorFormat, kAnalogSubFormat, kNoSpecifier}};
PKSDATARANGE const kBridgePinRanges[] = {const_cast<PKSDATARANGE>(&kBridgePinRange)};

enum class NodeAutomation : UCHAR { kNone, kVolume, kMute };

constexpr ULONG ControlBit(FeatureControl control) { return 1u << control; }

// The nodes of a feature unit in creation order. A group exists when one of its controls is
// readable on some channel; the audio stack has node types for the first seven, and every
// other control gets a device-specific node of its own.
struct FeatureNodeGroup {
    ULONG controls;
    const GUID* type;
    NodeAutomation automation;
};
const FeatureNodeGroup kFeatureNodeGroups[] = {
    {ControlBit(kFeatureMute), &KSNODETYPE_MUTE, NodeAutomation::kMute},
    {ControlBit(kFeatureVolume), &KSNODETYPE_VOLUME, NodeAutomation::kVolume},
    {ControlBit(kFeatureBass) | ControlBit(kFeatureMid) | ControlBit(kFeatureTreble) | ControlBit(kFeatureBassBoost),
     &KSNODETYPE_TONE, NodeAutomation::kNone},
    {ControlBit(kFeatureGraphicEqualizer), &KSNODETYPE_EQUALIZER, NodeAutomation::kNone},
    {ControlBit(kFeatureAutomaticGain), &KSNODETYPE_AGC, NodeAutomation::kNone},
    {ControlBit(kFeatureDelay), &KSNODETYPE_DELAY, NodeAutomation::kNone},
    {ControlBit(kFeatureLoudness), &KSNODETYPE_LOUDNESS, NodeAutomation::kNone},
    {ControlBit(kFeatureInputGain), &KSNODETYPE_DEV_SPECIFIC, NodeAutomation::kNone},
    {ControlBit(kFeatureInputGainPad), &KSNODETYPE_DEV_SPECIFIC, NodeAutomation::kNone},
    {ControlBit(kFeaturePhaseInverter), &KSNODETYPE_DEV_SPECIFIC, NodeAutomation::kNone},
    {ControlBit(kFeatureUnderflow), &KSNODETYPE_DEV_SPECIFIC, NodeAutomation::kNone},
    {ControlBit(kFeatureOverflow), &KSNODETYPE_DEV_SPECIFIC, NodeAutomation::kNone},
};

// For the trace.
struct NodeTypeName {
    const GUID* type;
    const char* name;
};
const NodeTypeName kNodeTypeNames[] = {
    {&KSNODETYPE_ADC, "ADC"},         {&KSNODETYPE_DAC, "DAC"},
    {&KSNODETYPE_MUTE, "MUTE"},       {&KSNODETYPE_VOLUME, "VOLUME"},
    {&KSNODETYPE_TONE, "TONE"},       {&KSNODETYPE_EQUALIZER, "EQUALIZER"},
    {&KSNODETYPE_AGC, "AGC"},         {&KSNODETYPE_DELAY, "DELAY"},
    {&KSNODETYPE_LOUDNESS, "LOUDNESS"}, {&KSNODETYPE_DEV_SPECIFIC, "DEV_SPECIFIC"},
};

const char* NameOfNodeType(const GUID* type) {
    for (const NodeTypeName& row : kNodeTypeNames) {
        if (type == row.type) return row.name;
    }
    return "unknown";
}

bool IsTerminal(const CUSBAudioEntity& entity) {
    return entity.Subtype() == kSubtypeInputTerminal || entity.Subtype() == kSubtypeOutputTerminal;
}

// The entities that become nodes: everything but the terminals and, under release 2.0, the
// clock entities (release 1.0 has none, and its subtypes 10 to 12 end the control block).
bool IsUnit(const CUSBAudioEntity& entity, bool release2) {
    if (IsTerminal(entity)) return false;
    const UCHAR subtype = entity.Subtype();
    return !release2 || (subtype != kSubtypeClockSource && subtype != kSubtypeClockSelector &&
                         subtype != kSubtypeClockMultiplier);
}

bool GroupPresent(const CUSBAudioFeatureUnit& unit, const FeatureNodeGroup& group) {
    for (ULONG control = 0; control <= kFeatureOverflow; ++control) {
        if ((group.controls & (1u << control)) != 0 && unit.HasControlOnAnyEntry(control)) return true;
    }
    return false;
}

ULONG UnitNodeCount(CUSBAudioEntity& unit) {
    const CUSBAudioFeatureUnit* feature = unit.AsFeatureUnit();
    if (feature == nullptr) return 1;
    ULONG count = 0;
    for (const FeatureNodeGroup& group : kFeatureNodeGroups) {
        if (GroupPresent(*feature, group)) ++count;
    }
    return count;
}

FilterElement* AllocateElements(ULONG count) {
    const SIZE_T bytes = SIZE_T(count) * kElementBytes;
    auto* elements = static_cast<FilterElement*>(ExAllocatePoolWithTag(g_driver.poolType, bytes, kDriverPoolTag));
    if (elements != nullptr) RtlZeroMemory(elements, bytes);
    return elements;
}

void FreeBlock(const void* block) {
    if (block != nullptr) ExFreePoolWithTag(const_cast<void*>(block), kDriverPoolTag);
}

FilterElement* ElementOf(PLIST_ENTRY link) { return CONTAINING_RECORD(link, FilterElement, chainLink); }

void InsertAfter(FilterElement& anchor, FilterElement& element) {
    InsertHeadList(&anchor.chainLink, &element.chainLink);
}
void InsertBefore(FilterElement& anchor, FilterElement& element) {
    InsertTailList(&anchor.chainLink, &element.chainLink);
}

ULONG ChainLinks(const LIST_ENTRY& chain) {
    ULONG links = 0;
    for (const LIST_ENTRY* link = chain.Flink; link != &chain && link->Flink != &chain; link = link->Flink) ++links;
    return links;
}

// The first element of `chain` that stands for entity `id`; the chain's last element never
// feeds a unit.
FilterElement* FindSource(LIST_ENTRY& chain, ULONG id) {
    for (PLIST_ENTRY link = chain.Flink; link != &chain && link->Flink != &chain; link = link->Flink) {
        FilterElement* element = ElementOf(link);
        if (element->entity != nullptr && element->entity->GetId() == id) return element;
    }
    return nullptr;
}

class FilterBuilder {
public:
    FilterBuilder(CUSBAudioCL& audio, FilterDescriptorRecord& record, const FilterAutomationTables& tables)
        : m_audio(audio), m_record(record), m_tables(tables) {
        InitializeListHead(&m_render);
        InitializeListHead(&m_capture);
    }
    FilterBuilder(const FilterBuilder&) = delete;
    FilterBuilder& operator=(const FilterBuilder&) = delete;

    // Fills the record; on failure the caller frees what the record holds.
    NTSTATUS Build();

private:
    NTSTATUS BuildRanges();
    NTSTATUS BuildPins();
    void DescribeStreamingPin(FilterElement& pin, bool input);
    void DescribeBridgePin(FilterElement& pin, bool input, USHORT terminalType);
    void ClaimChainEnd(FilterElement** end, FilterElement& pin, const char* which);
    void AssembleChains();
    NTSTATUS BuildNodes();
    FilterElement* AddNode(const GUID* type, const PCAUTOMATION_TABLE* table, CUSBAudioEntity* unit);
    void ChainUnitNodes();
    void PlaceConverters();
    NTSTATUS BuildConnections();
    void Trace() const;
    void TraceChain(const char* which, const LIST_ENTRY& chain) const;
    void ClearChainLinks();

    CUSBAudioCL& m_audio;
    FilterDescriptorRecord& m_record;
    const FilterAutomationTables& m_tables;
    FilterElement* m_pins = nullptr;
    ULONG m_pinCount = 0;
    FilterElement* m_nodes = nullptr;
    ULONG m_nodeCount = 0;
    ULONG m_nodesAdded = 0;
    FilterElement* m_adc = nullptr;
    FilterElement* m_dac = nullptr;
    // The pins at the ends of the chains.
    FilterElement* m_renderSource = nullptr;  // streaming input
    FilterElement* m_renderSink = nullptr;    // bridge output
    FilterElement* m_captureSource = nullptr;  // bridge input
    FilterElement* m_captureSink = nullptr;    // streaming output
    // Heads of the chains; they live on the stack, so the links are cleared before Build returns.
    LIST_ENTRY m_render;
    LIST_ENTRY m_capture;
};

NTSTATUS FilterBuilder::Build() {
    RtlZeroMemory(&m_record, sizeof m_record);
    PCFILTER_DESCRIPTOR& filter = m_record.filter;
    filter.Version = 0;
    filter.AutomationTable = m_tables.filter;
    filter.PinSize = kElementBytes;
    filter.NodeSize = kElementBytes;

    NTSTATUS status = BuildRanges();
    if (NT_SUCCESS(status)) status = BuildPins();
    if (NT_SUCCESS(status)) status = BuildNodes();
    if (NT_SUCCESS(status)) {
        ChainUnitNodes();
        PlaceConverters();
        status = BuildConnections();
    }
    if (NT_SUCCESS(status)) {
        Trace();
        ClearChainLinks();
    }
    return status;
}

NTSTATUS FilterBuilder::BuildRanges() {
    NTSTATUS status = STATUS_SUCCESS;
    if (m_audio.PlaybackStream() != nullptr) {
        status = m_audio.BuildDataRanges(m_audio.PlaybackStream(), &m_record.playbackRangeCount,
                                         &m_record.playbackRanges);
    }
    if (NT_SUCCESS(status) && m_audio.CaptureStream() != nullptr) {
        status = m_audio.BuildDataRanges(m_audio.CaptureStream(), &m_record.captureRangeCount,
                                         &m_record.captureRanges);
    }
    return status;
}

NTSTATUS FilterBuilder::BuildPins() {
    const ULONG count = m_audio.Entities().CountTerminals();
    if (count == 0) return STATUS_SUCCESS;
    m_pins = AllocateElements(count);
    if (m_pins == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    m_record.filter.PinCount = count;
    m_record.filter.Pins = &m_pins[0].pin;

    for (CUSBAudioEntity* entity = m_audio.Entities().First(); entity != nullptr && m_pinCount < count;
         entity = entity->Next()) {
        if (!IsTerminal(*entity)) continue;
        FilterElement& pin = m_pins[m_pinCount];
        pin.entity = entity;
        pin.number = m_pinCount++;
        pin.isPin = 1;
        const bool input = entity->Subtype() == kSubtypeInputTerminal;
        const USHORT terminalType = entity->AsTerminal()->GetTerminalType();
        if (terminalType == kUsbStreamingTerminal) {
            DescribeStreamingPin(pin, input);
        } else {
            DescribeBridgePin(pin, input, terminalType);
        }
    }
    AssembleChains();
    return STATUS_SUCCESS;
}

// A pin the audio stack opens streams on: one instance, our data ranges.
void FilterBuilder::DescribeStreamingPin(FilterElement& pin, bool input) {
    pin.pin.MaxGlobalInstanceCount = kStreamingPinInstances;
    pin.pin.MaxFilterInstanceCount = kStreamingPinInstances;
    pin.pin.MinFilterInstanceCount = 0;
    KSPIN_DESCRIPTOR& ks = pin.pin.KsPinDescriptor;
    ks.Communication = KSPIN_COMMUNICATION_SINK;
    ks.Category = &KSCATEGORY_AUDIO;
    if (input) {
        ks.DataFlow = KSPIN_DATAFLOW_IN;
        ks.DataRangesCount = m_record.playbackRangeCount;
        ks.DataRanges = m_record.playbackRanges;
        ClaimChainEnd(&m_renderSource, pin, "render chain's start");
    } else {
        ks.DataFlow = KSPIN_DATAFLOW_OUT;
        ks.DataRangesCount = m_record.captureRangeCount;
        ks.DataRanges = m_record.captureRanges;
        ClaimChainEnd(&m_captureSink, pin, "capture chain's end");
    }
}

// A pin that stands for a jack, a speaker or a microphone: never instantiated.
void FilterBuilder::DescribeBridgePin(FilterElement& pin, bool input, USHORT terminalType) {
    KSPIN_DESCRIPTOR& ks = pin.pin.KsPinDescriptor;
    ks.DataRangesCount = ARRAYSIZE(kBridgePinRanges);
    ks.DataRanges = kBridgePinRanges;
    ks.Communication = KSPIN_COMMUNICATION_BRIDGE;
    ks.Category = TerminalTypeCategory(terminalType);
    if (input) {
        ks.DataFlow = KSPIN_DATAFLOW_IN;
        ClaimChainEnd(&m_captureSource, pin, "capture chain's start");
    } else {
        ks.DataFlow = KSPIN_DATAFLOW_OUT;
        ClaimChainEnd(&m_renderSink, pin, "render chain's end");
    }
}

void FilterBuilder::ClaimChainEnd(FilterElement** end, FilterElement& pin, const char* which) {
    if (*end == nullptr) {
        *end = &pin;
        return;
    }
    BRK7_TRACE_INFO(382, "pin %u stays out of the chains: pin %u is the %s", pin.number, (*end)->number, which);
}

void FilterBuilder::AssembleChains() {
    FilterElement* const render[] = {m_renderSource, m_renderSink};
    FilterElement* const capture[] = {m_captureSource, m_captureSink};
    for (FilterElement* pin : render) {
        if (pin != nullptr) InsertTailList(&m_render, &pin->chainLink);
    }
    for (FilterElement* pin : capture) {
        if (pin != nullptr) InsertTailList(&m_capture, &pin->chainLink);
    }
}

NTSTATUS FilterBuilder::BuildNodes() {
    const bool release2 = m_audio.IsRelease2();
    const bool capture = !IsListEmpty(&m_capture);
    const bool render = !IsListEmpty(&m_render);
    ULONG count = (capture ? 1 : 0) + (render ? 1 : 0);
    for (CUSBAudioEntity* entity = m_audio.Entities().First(); entity != nullptr; entity = entity->Next()) {
        if (IsUnit(*entity, release2)) count += UnitNodeCount(*entity);
    }
    if (count == 0) return STATUS_SUCCESS;
    m_nodes = AllocateElements(count);
    if (m_nodes == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    m_nodeCount = count;
    m_record.filter.NodeCount = count;
    m_record.filter.Nodes = &m_nodes[0].node;

    if (capture) m_adc = AddNode(&KSNODETYPE_ADC, nullptr, nullptr);
    if (render) m_dac = AddNode(&KSNODETYPE_DAC, nullptr, nullptr);
    for (CUSBAudioEntity* entity = m_audio.Entities().First(); entity != nullptr; entity = entity->Next()) {
        if (!IsUnit(*entity, release2)) continue;
        const CUSBAudioFeatureUnit* feature = entity->AsFeatureUnit();
        if (feature == nullptr) {
            AddNode(&KSNODETYPE_DEV_SPECIFIC, nullptr, entity);
            continue;
        }
        for (const FeatureNodeGroup& group : kFeatureNodeGroups) {
            if (!GroupPresent(*feature, group)) continue;
            const PCAUTOMATION_TABLE* table = group.automation == NodeAutomation::kMute     ? m_tables.muteNode
                                              : group.automation == NodeAutomation::kVolume ? m_tables.volumeNode
                                                                                            : nullptr;
            AddNode(group.type, table, entity);
        }
    }
    return STATUS_SUCCESS;
}

// The counting pass above and this one ask the same questions, so they agree; the bound only
// keeps a disagreement from writing past the array.
FilterElement* FilterBuilder::AddNode(const GUID* type, const PCAUTOMATION_TABLE* table, CUSBAudioEntity* unit) {
    if (m_nodesAdded == m_nodeCount) return nullptr;
    FilterElement& node = m_nodes[m_nodesAdded];
    node.node.Type = type;
    node.node.AutomationTable = table;
    node.entity = unit;
    node.number = m_nodesAdded++;
    node.isPin = 0;
    return &node;
}

// Every node of a feature unit goes directly after the same source element, so a unit's nodes
// end up in reverse creation order: source -> VOLUME -> MUTE.
//
// Descriptors need not list a unit after its source, so the nodes are visited again while a
// pass still chains one: a node whose source joins a chain later in a pass joins in the next.
// Each pass chains at least one node or ends the loop, so there are at most as many passes as
// nodes; with sources listed first, the second pass finds nothing left to do.
void FilterBuilder::ChainUnitNodes() {
    bool chainedOne = true;
    while (chainedOne) {
        chainedOne = false;
        for (ULONG i = 0; i < m_nodesAdded; ++i) {
            FilterElement& node = m_nodes[i];
            if (node.entity == nullptr || node.chainLink.Flink != nullptr) continue;
            const ULONG source = node.entity->GetSourceId(0);
            FilterElement* anchor = FindSource(m_capture, source);
            if (anchor == nullptr) anchor = FindSource(m_render, source);
            if (anchor == nullptr) continue;
            InsertAfter(*anchor, node);
            chainedOne = true;
        }
    }
    for (ULONG i = 0; i < m_nodesAdded; ++i) {
        const FilterElement& node = m_nodes[i];
        if (node.entity == nullptr || node.chainLink.Flink != nullptr) continue;
        BRK7_TRACE_INFO(383, "node %u: source entity %u is on no chain; the node stays unconnected", node.number,
                        node.entity->GetSourceId(0));
    }
}

void FilterBuilder::PlaceConverters() {
    if (m_adc != nullptr && m_captureSource != nullptr) InsertAfter(*m_captureSource, *m_adc);
    if (m_dac != nullptr && m_renderSink != nullptr) InsertBefore(*m_renderSink, *m_dac);
}

NTSTATUS FilterBuilder::BuildConnections() {
    const ULONG count = ChainLinks(m_capture) + ChainLinks(m_render);
    if (count == 0) return STATUS_SUCCESS;
    const SIZE_T bytes = SIZE_T(count) * sizeof(PCCONNECTION_DESCRIPTOR);
    auto* connections =
        static_cast<PCCONNECTION_DESCRIPTOR*>(ExAllocatePoolWithTag(g_driver.poolType, bytes, kDriverPoolTag));
    if (connections == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    m_record.filter.ConnectionCount = count;
    m_record.filter.Connections = connections;

    ULONG next = 0;
    const LIST_ENTRY* const chains[] = {&m_capture, &m_render};
    for (const LIST_ENTRY* chain : chains) {
        for (PLIST_ENTRY link = chain->Flink; link != chain && link->Flink != chain; link = link->Flink) {
            const FilterElement* from = ElementOf(link);
            const FilterElement* to = ElementOf(link->Flink);
            PCCONNECTION_DESCRIPTOR& connection = connections[next++];
            connection.FromNode = from->isPin ? PCFILTER_NODE : from->number;
            connection.FromNodePin = from->isPin ? from->number : kNodeSourcePin;
            connection.ToNode = to->isPin ? PCFILTER_NODE : to->number;
            connection.ToNodePin = to->isPin ? to->number : kNodeDestinationPin;
        }
    }
    return STATUS_SUCCESS;
}

void FilterBuilder::Trace() const {
    if (!TraceEnabled()) return;
    const PCFILTER_DESCRIPTOR& filter = m_record.filter;
    BRK7_TRACE_INFO(384, "filter: %u pins, %u nodes, %u connections", filter.PinCount, filter.NodeCount,
                    filter.ConnectionCount);
    char name[kEntityNameBytes];
    for (ULONG i = 0; i < m_pinCount; ++i) {
        const FilterElement& pin = m_pins[i];
        const KSPIN_DESCRIPTOR& ks = pin.pin.KsPinDescriptor;
        pin.entity->GetName(name, sizeof name);
        BRK7_TRACE_INFO(385, "pin %u: %s, data flow %u, communication %u, %u data ranges", pin.number, name,
                        ULONG(ks.DataFlow), ULONG(ks.Communication), ks.DataRangesCount);
    }
    for (ULONG i = 0; i < m_nodesAdded; ++i) {
        const FilterElement& node = m_nodes[i];
        name[0] = 0;
        if (node.entity != nullptr) node.entity->GetName(name, sizeof name);
        BRK7_TRACE_INFO(386, "node %u: %s %s", node.number, NameOfNodeType(node.node.Type), name);
    }
    TraceChain("capture", m_capture);
    TraceChain("render", m_render);
}

void FilterBuilder::TraceChain(const char* which, const LIST_ENTRY& chain) const {
    ULONG position = 0;
    char name[kEntityNameBytes];
    for (const LIST_ENTRY* link = chain.Flink; link != &chain; link = link->Flink) {
        const FilterElement* element = CONTAINING_RECORD(link, FilterElement, chainLink);
        name[0] = 0;
        if (element->entity != nullptr) element->entity->GetName(name, sizeof name);
        BRK7_TRACE_INFO(387, "%s chain %u: %s %u %s %s", which, position++, element->isPin ? "pin" : "node",
                        element->number, element->isPin ? "" : NameOfNodeType(element->node.Type), name);
    }
}

void FilterBuilder::ClearChainLinks() {
    for (ULONG i = 0; i < m_pinCount; ++i) m_pins[i].chainLink = {nullptr, nullptr};
    for (ULONG i = 0; i < m_nodesAdded; ++i) m_nodes[i].chainLink = {nullptr, nullptr};
    InitializeListHead(&m_render);
    InitializeListHead(&m_capture);
}

}  // namespace

NTSTATUS CUSBAudioCL::BuildFilterDescriptor(FilterDescriptorRecord* record, const FilterAutomationTables& tables) {
    PAGED_CODE();
    if (record == nullptr) return STATUS_INVALID_PARAMETER;
    FilterBuilder builder(*this, *record, tables);
    const NTSTATUS status = builder.Build();
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(388, "filter description not built: 0x%08X", ULONG(status));
        FreeFilterDescriptor(record);
    }
    return status;
}

void CUSBAudioCL::FreeFilterDescriptor(FilterDescriptorRecord* record) {
    PAGED_CODE();
    if (record == nullptr) return;
    FreeBlock(record->filter.Pins);
    FreeBlock(record->filter.Nodes);
    FreeBlock(record->filter.Connections);
    FreeBlock(record->captureRanges);
    FreeBlock(record->playbackRanges);
    RtlZeroMemory(record, sizeof *record);
}
