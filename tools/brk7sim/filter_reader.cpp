/*
 * Turns the KS filter descriptor that the driver builds for its audio interface into a readable
 * report. ReadFilter has the driver build the descriptor with the wave automation tables and runs
 * the portcls checks on it. Only when the checks find no problem does it walk pins, nodes and
 * connections into the report. Once the build succeeds, the descriptor is freed in either case.
 * GUIDs become names through small lookup tables, terminal-type categories through
 * TerminalTypeName, and anything unknown becomes braced GUID text.
 */
#include "filter_reader.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "audio/filter_descriptor.h"
#include "nt_status_names.h"
#include "sim/filter_check.h"
#include "terminal_types.h"
#include "wave/wave_property_handlers.h"

namespace brk7sim {
namespace {

struct GuidName {
    const GUID* guid;
    const char* name;
};

// GUID-to-name tables, searched in order by NameOf; a GUID that is not listed prints in its text
// form.
const GuidName kSubFormats[] = {
    {&KSDATAFORMAT_SUBTYPE_PCM, "PCM"},   {&KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, "IEEE_FLOAT"},
    {&KSDATAFORMAT_SUBTYPE_ALAW, "ALAW"}, {&KSDATAFORMAT_SUBTYPE_MULAW, "MULAW"},
    {&KSDATAFORMAT_SUBTYPE_ANALOG, "ANALOG"}, {&KSDATAFORMAT_TYPE_WILDCARD, "ANY"},
};
const GuidName kNodeTypes[] = {
    {&KSNODETYPE_ADC, "ADC"},         {&KSNODETYPE_DAC, "DAC"},
    {&KSNODETYPE_MUTE, "MUTE"},       {&KSNODETYPE_VOLUME, "VOLUME"},
    {&KSNODETYPE_TONE, "TONE"},       {&KSNODETYPE_EQUALIZER, "EQUALIZER"},
    {&KSNODETYPE_AGC, "AGC"},         {&KSNODETYPE_DELAY, "DELAY"},
    {&KSNODETYPE_LOUDNESS, "LOUDNESS"}, {&KSNODETYPE_DEV_SPECIFIC, "DEV_SPECIFIC"},
};
const GuidName kAttributes[] = {
    {&KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, "SIGNALPROCESSING_MODE"},
};
// Indexed by the KSPIN_COMMUNICATION value. ReadPin reports any value past the end as invalid.
const char* const kCommunications[] = {"none", "sink", "source", "both", "bridge"};

// The node type GUIDs of the USB terminal types: the type added to the first field of this base.
constexpr GUID kTerminalTypeBase = {0xDFF219E0, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr uint32_t kLastTerminalType = 0xFFFF;

// The braced, hyphenated, upper-case form is 38 characters, so with the terminator it fits in 40.
std::string GuidText(const GUID& guid) {
    char text[40];
    snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
             guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
             guid.Data4[6], guid.Data4[7]);
    return text;
}

template <size_t N>
std::string NameOf(const GUID& guid, const GuidName (&table)[N]) {
    for (const GuidName& row : table) {
        if (IsEqualGUIDAligned(guid, *row.guid)) return row.name;
    }
    return GuidText(guid);
}

std::string CategoryName(const GUID* category) {
    if (category == nullptr) return "none";
    if (IsEqualGUIDAligned(*category, KSCATEGORY_AUDIO)) return "AUDIO";
    // The terminal type is how far Data1 lies from the base's Data1. Unsigned subtraction makes a
    // Data1 below the base wrap to a large value, which the 0xFFFF limit then rejects. The other
    // three GUID fields must match the base exactly.
    const uint32_t type = category->Data1 - kTerminalTypeBase.Data1;
    const bool terminalFamily =
        category->Data2 == kTerminalTypeBase.Data2 && category->Data3 == kTerminalTypeBase.Data3 &&
        std::equal(std::begin(category->Data4), std::end(category->Data4), std::begin(kTerminalTypeBase.Data4)) &&
        type <= kLastTerminalType;
    if (!terminalFamily) return GuidText(*category);
    std::string name = TerminalTypeName(type);
    char code[16];
    snprintf(code, sizeof code, "0x%04X", type);
    // A type that TerminalTypeName knows prints as its name followed by the code in parentheses,
    // such as (0x0301); an unknown type prints as 'terminal type 0x0301'.
    return name.empty() ? std::string("terminal type ") + code : name + " (" + code + ")";
}

FilterRangeReport ReadRange(const KSDATARANGE& range) {
    FilterRangeReport report;
    report.subFormat = NameOf(range.SubFormat, kSubFormats);
    // A range is read as audio only if it is at least as large as KSDATARANGE_AUDIO and has the
    // WAVEFORMATEX specifier, so the cast below stays within the range. Other ranges report their
    // subformat only.
    report.wave = range.FormatSize >= sizeof(KSDATARANGE_AUDIO) &&
                  IsEqualGUIDAligned(range.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    if (report.wave) {
        const auto& audio = reinterpret_cast<const KSDATARANGE_AUDIO&>(range);
        report.maximumChannels = audio.MaximumChannels;
        report.minimumBits = audio.MinimumBitsPerSample;
        report.maximumBits = audio.MaximumBitsPerSample;
        report.minimumRate = audio.MinimumSampleFrequency;
        report.maximumRate = audio.MaximumSampleFrequency;
    }
    return report;
}

FilterPinReport ReadPin(const FilterElement& element) {
    const KSPIN_DESCRIPTOR& ks = element.pin.KsPinDescriptor;
    FilterPinReport report;
    report.number = element.number;
    report.terminalId = element.entity->GetId();
    // Any data flow other than IN is reported as out.
    report.dataFlow = ks.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out";
    report.communication = ULONG(ks.Communication) < std::size(kCommunications) ? kCommunications[ks.Communication]
                                                                                : "invalid";
    report.category = CategoryName(ks.Category);
    report.maxInstances = element.pin.MaxFilterInstanceCount;
    for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
        const KSDATARANGE& range = *ks.DataRanges[i];
        report.ranges.push_back(ReadRange(range));
        // In DataRanges, a range flagged with KSDATARANGE_ATTRIBUTES is followed by its attribute
        // list. The list is read from the next entry, and ++i skips that entry as a range. A
        // flagged range in the last slot has no list to read.
        if ((range.Flags & KSDATARANGE_ATTRIBUTES) == 0 || i + 1 == ks.DataRangesCount) continue;
        const auto* list = reinterpret_cast<const KSATTRIBUTE_LIST*>(ks.DataRanges[++i]);
        for (ULONG a = 0; a < list->Count; ++a) {
            report.attributes.push_back(NameOf(list->Attributes[a]->Attribute, kAttributes));
        }
    }
    return report;
}

FilterNodeReport ReadNode(const FilterElement& element) {
    FilterNodeReport report;
    report.number = element.number;
    report.type = NameOf(*element.node.Type, kNodeTypes);
    // A node with no entity leaves unitId empty.
    if (element.entity != nullptr) report.unitId = element.entity->GetId();
    return report;
}

// In a connection, PCFILTER_NODE marks the filter itself, which is reported as no node.
std::optional<uint32_t> NodeOrFilter(ULONG node) {
    return node == PCFILTER_NODE ? std::nullopt : std::optional<uint32_t>(node);
}

}  // namespace

FilterReport ReadFilter(CUSBAudioCL& audio, NTSTATUS* status) {
    FilterReport report;
    FilterDescriptorRecord record{};
    *status = audio.BuildFilterDescriptor(&record, WaveFilterAutomationTables());
    report.result = NT_SUCCESS(*status) ? "ok" : NtStatusName(*status);
    if (!NT_SUCCESS(*status)) return report;
    // Checked first: the reading below trusts what the checks would refuse.
    report.problems = sim::portcls::CheckFilterDescriptor(record.filter);
    if (report.problems.empty()) {
        const PCFILTER_DESCRIPTOR& filter = record.filter;
        // FilterPin and FilterNode index the descriptor's pin and node arrays up to the counts of
        // the descriptor the checks just passed.
        for (ULONG pin = 0; pin < filter.PinCount; ++pin) report.pins.push_back(ReadPin(*FilterPin(filter, pin)));
        for (ULONG node = 0; node < filter.NodeCount; ++node) {
            report.nodes.push_back(ReadNode(*FilterNode(filter, node)));
        }
        for (ULONG i = 0; i < filter.ConnectionCount; ++i) {
            const PCCONNECTION_DESCRIPTOR& connection = filter.Connections[i];
            report.connections.push_back({NodeOrFilter(connection.FromNode), connection.FromNodePin,
                                          NodeOrFilter(connection.ToNode), connection.ToNodePin});
        }
    }
    // This runs whether or not the checks found problems; only a failed build returns earlier
    // without it.
    audio.FreeFilterDescriptor(&record);
    return report;
}

}  // namespace brk7sim
