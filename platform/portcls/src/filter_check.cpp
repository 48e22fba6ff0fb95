// What the kernel streaming layer refuses in a filter description, checked the way it walks
// one: the pin and node tables by their declared strides, every pin's data range list (with
// the attribute list that may follow the last range), the node types, the automation tables
// and every connection's two ends.
#include "sim/filter_check.h"

#include <cstdarg>
#include <cstdio>

namespace sim::portcls {
namespace {

// The node types a filter of ours may carry.
const GUID* const kKnownNodeTypes[] = {
    &KSNODETYPE_ADC,      &KSNODETYPE_DAC,       &KSNODETYPE_MUTE,     &KSNODETYPE_VOLUME,
    &KSNODETYPE_TONE,     &KSNODETYPE_EQUALIZER, &KSNODETYPE_AGC,      &KSNODETYPE_DELAY,
    &KSNODETYPE_LOUDNESS, &KSNODETYPE_DEV_SPECIFIC,
};

// Checks a port class filter description and gathers one readable line per problem, going on past
// each one instead of stopping at the first. CheckFilterDescriptor builds a FilterChecker over the
// caller's descriptor, and Run walks it in a fixed order: the filter's automation table, the pin
// and node tables' counts and strides, the connection and category tables, then each pin, node and
// connection. The stride checks set two flags that every later read of a pin or node element
// depends on. A table that is missing or too narrow is therefore reported once and never indexed.
// The checker holds only a reference, so the descriptor must outlive Run.
constexpr ULONG kTableAlignment = 8;  // pins and nodes hold pointers
// A node's pin 0 counts as its output and every other pin number as an input: a connection must
// leave a node from 0 and must not enter it at 0.
constexpr ULONG kNodeOutputPin = 0;

std::string Format(const char* format, ...) SIM_PRINTF_FORMAT(1, 2);
// Formats into a fixed 256-byte buffer; vsnprintf cuts longer text to 255 characters plus the
// terminator, so a very long owner name shortens the message rather than overflowing.
std::string Format(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Prints the usual braced form in uppercase hex, with Data4 split as two bytes, a dash, then six;
// used only to name an unknown node type.
std::string GuidText(const GUID& guid) {
    return Format("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2, guid.Data3,
                  guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
}

// Compares GUID values, not pointers, so a node type that is a copy of a known GUID still matches.
bool IsKnownNodeType(const GUID& type) {
    for (const GUID* known : kKnownNodeTypes) {
        if (IsEqualGUIDAligned(type, *known)) return true;
    }
    return false;
}

// Problems accumulate in m_problems in the order Run finds them; Run moves them out at the end.
class FilterChecker {
public:
    explicit FilterChecker(const PCFILTER_DESCRIPTOR& descriptor) : m_filter(descriptor) {}

    std::vector<std::string> Run() {
        CheckAutomationTable("the filter", m_filter.AutomationTable);
        // The pin flag gates both CheckPin and the data flow check in CheckEnd; the node flag
        // gates only CheckNode, because CheckEnd checks node numbers against NodeCount alone.
        m_pinsReadable =
            CheckTable("Pin", m_filter.PinCount, m_filter.Pins, m_filter.PinSize, sizeof(PCPIN_DESCRIPTOR));
        m_nodesReadable =
            CheckTable("Node", m_filter.NodeCount, m_filter.Nodes, m_filter.NodeSize, sizeof(PCNODE_DESCRIPTOR));
        // A null table with a nonzero count is reported here, and the loop below then skips it; a
        // table with a zero count is never looked at.
        if (m_filter.ConnectionCount != 0 && m_filter.Connections == nullptr) {
            Report(Format("ConnectionCount is %u but there is no connection table", m_filter.ConnectionCount));
        }
        if (m_filter.CategoryCount != 0 && m_filter.Categories == nullptr) {
            Report(Format("CategoryCount is %u but there is no category table", m_filter.CategoryCount));
        }
        if (m_pinsReadable) {
            for (ULONG pin = 0; pin < m_filter.PinCount; ++pin) CheckPin(pin);
        }
        if (m_nodesReadable) {
            for (ULONG node = 0; node < m_filter.NodeCount; ++node) CheckNode(node);
        }
        // Connections are checked even when the pin table is unreadable; CheckEnd then checks only
        // pin and node numbers.
        if (m_filter.Connections != nullptr) {
            for (ULONG i = 0; i < m_filter.ConnectionCount; ++i) CheckConnection(i, m_filter.Connections[i]);
        }
        return std::move(m_problems);
    }

private:
    void Report(std::string problem) { m_problems.push_back(std::move(problem)); }

    // Whether the elements of the pin or node table can be read at their declared stride.
    bool CheckTable(const char* kind, ULONG count, const void* table, ULONG size, size_t minimum) {
        // An empty table counts as readable whatever its pointer or stride, so PinCount 0 with a
        // null table reports nothing.
        if (count == 0) return true;
        bool readable = true;
        if (table == nullptr) {
            Report(Format("%sCount is %u but there is no %s table", kind, count, kind));
            readable = false;
        }
        // The stride is checked even when the table is null, so one table can yield two problems.
        // For example, a stride of 60 that is at least the descriptor's size gives 60 % 8 = 4 and
        // is reported.
        if (size < minimum) {
            Report(Format("%sSize %u is below the %zu bytes of a %s descriptor", kind, size, minimum, kind));
            readable = false;
        } else if (size % kTableAlignment != 0) {
            Report(Format("%sSize %u is not a multiple of %u", kind, size, kTableAlignment));
            readable = false;
        }
        return readable;
    }

    // Steps by the declared PinSize, not sizeof, so a larger per-pin structure that begins with a
    // PCPIN_DESCRIPTOR is read correctly. Only valid when m_pinsReadable is true and pin is below
    // PinCount.
    const PCPIN_DESCRIPTOR& Pin(ULONG pin) const {
        return *reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(m_filter.Pins) +
                                                          size_t(pin) * m_filter.PinSize);
    }
    const PCNODE_DESCRIPTOR& Node(ULONG node) const {
        return *reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(m_filter.Nodes) +
                                                           size_t(node) * m_filter.NodeSize);
    }

    void CheckAutomationTable(const std::string& owner, const PCAUTOMATION_TABLE* table) {
        if (table == nullptr) return;
        CheckItems(owner, "property", table->PropertyCount, table->Properties, table->PropertyItemSize,
                   sizeof(PCPROPERTY_ITEM));
        CheckItems(owner, "method", table->MethodCount, table->Methods, table->MethodItemSize, sizeof(PCMETHOD_ITEM));
        CheckItems(owner, "event", table->EventCount, table->Events, table->EventItemSize, sizeof(PCEVENT_ITEM));
        // Only property items are opened, and only when their stride can hold an item; method and
        // event items are checked for count, table and size alone.
        if (table->Properties == nullptr || table->PropertyItemSize < sizeof(PCPROPERTY_ITEM)) return;
        for (ULONG i = 0; i < table->PropertyCount; ++i) {
            const auto& item = *reinterpret_cast<const PCPROPERTY_ITEM*>(
                reinterpret_cast<const UCHAR*>(table->Properties) + size_t(i) * table->PropertyItemSize);
            if (item.Set == nullptr) Report(Format("%s: property item %u names no property set", owner.c_str(), i));
        }
    }

    void CheckItems(const std::string& owner, const char* kind, ULONG count, const void* items, ULONG size,
                    size_t minimum) {
        // Unlike the pin and node tables, item strides get no alignment check, and a null table
        // and a short size are both reported.
        if (count == 0) return;
        if (items == nullptr) Report(Format("%s: %u %s items but no %s table", owner.c_str(), count, kind, kind));
        if (size < minimum) {
            Report(Format("%s: %s item size %u is below the %zu bytes of an item", owner.c_str(), kind, size, minimum));
        }
    }

    void CheckPin(ULONG number) {
        const PCPIN_DESCRIPTOR& pin = Pin(number);
        const std::string owner = Format("pin %u", number);
        CheckAutomationTable(owner, pin.AutomationTable);
        // Equal counts pass; for example, a minimum of 2 with a maximum of 1 is reported.
        if (pin.MinFilterInstanceCount > pin.MaxFilterInstanceCount) {
            Report(Format("pin %u needs %u instances but allows only %u", number, pin.MinFilterInstanceCount,
                          pin.MaxFilterInstanceCount));
        }
        const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
        if (ks.InterfacesCount != 0 && ks.Interfaces == nullptr) {
            Report(Format("pin %u counts %u interfaces but has no interface list", number, ks.InterfacesCount));
        }
        if (ks.MediumsCount != 0 && ks.Mediums == nullptr) {
            Report(Format("pin %u counts %u mediums but has no medium list", number, ks.MediumsCount));
        }
        if (ks.DataFlow != KSPIN_DATAFLOW_IN && ks.DataFlow != KSPIN_DATAFLOW_OUT) {
            Report(Format("pin %u has data flow %d", number, int(ks.DataFlow)));
        }
        // Casting to ULONG turns any negative value into a large one, so it is caught by the same
        // upper bound.
        if (ULONG(ks.Communication) > ULONG(KSPIN_COMMUNICATION_BRIDGE)) {
            Report(Format("pin %u has communication %d", number, int(ks.Communication)));
        }
        if (ks.DataRangesCount == 0) return;  // a pin may offer no format at all
        if (ks.DataRanges == nullptr) {
            Report(Format("pin %u counts %u data ranges but has no data range list", number, ks.DataRangesCount));
            return;
        }
        for (ULONG entry = 0; entry < ks.DataRangesCount; ++entry) {
            // DataRanges is an array of pointers, one per entry, and the entries need not be
            // contiguous in memory.
            const KSDATARANGE* range = ks.DataRanges[entry];
            if (range == nullptr) {
                Report(Format("pin %u data range %u is a null pointer", number, entry));
                continue;
            }
            // A range too short to hold a KSDATARANGE is not examined further, and neither is its
            // attribute flag.
            if (!CheckRange(number, entry, *range)) continue;
            if ((range->Flags & KSDATARANGE_ATTRIBUTES) == 0) continue;
            // The attribute list is the entry after the flagged range, and only the last
            // range may carry one.
            if (entry + 1 == ks.DataRangesCount) {
                Report(Format("pin %u data range %u announces an attribute list after the last entry", number, entry));
                continue;
            }
            // With three entries, a flag on entry 1 is correct and its list is entry 2. A flag on
            // entry 0 is reported, yet entry 1 is still read as its list and skipped.
            if (entry + 2 != ks.DataRangesCount) {
                Report(Format("pin %u data range %u carries attributes but is not the last range", number, entry));
            }
            CheckAttributeList(number, entry + 1,
                               reinterpret_cast<const KSATTRIBUTE_LIST*>(ks.DataRanges[entry + 1]));
            // Skips the attribute list so the loop does not read it as a data range.
            ++entry;
        }
    }

    // False when nothing more can be read of the range.
    bool CheckRange(ULONG pin, ULONG entry, const KSDATARANGE& range) {
        if (range.FormatSize < sizeof(KSDATARANGE)) {
            Report(Format("pin %u data range %u has FormatSize %u, below a data range's %zu bytes", pin, entry,
                          range.FormatSize, sizeof(KSDATARANGE)));
            return false;
        }
        const bool waveRange = IsEqualGUIDAligned(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
                               IsEqualGUIDAligned(range.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        // Ranges that are not audio with a WAVEFORMATEX specifier pass on the header size alone.
        if (!waveRange) return true;
        if (range.FormatSize != sizeof(KSDATARANGE_AUDIO)) {
            Report(Format("pin %u data range %u is a wave format range of FormatSize %u, not %zu", pin, entry,
                          range.FormatSize, sizeof(KSDATARANGE_AUDIO)));
            // A wave range of the wrong size gets no bits or frequency check, but true still lets
            // its attribute flag be followed.
            return true;
        }
        const auto& audio = reinterpret_cast<const KSDATARANGE_AUDIO&>(range);
        if (audio.MinimumBitsPerSample > audio.MaximumBitsPerSample) {
            Report(Format("pin %u data range %u has bits per sample %u to %u", pin, entry, audio.MinimumBitsPerSample,
                          audio.MaximumBitsPerSample));
        }
        if (audio.MinimumSampleFrequency > audio.MaximumSampleFrequency) {
            Report(Format("pin %u data range %u has sample frequencies %u to %u", pin, entry,
                          audio.MinimumSampleFrequency, audio.MaximumSampleFrequency));
        }
        return true;
    }

    void CheckAttributeList(ULONG pin, ULONG entry, const KSATTRIBUTE_LIST* list) {
        if (list == nullptr) {
            Report(Format("pin %u attribute list (entry %u) is a null pointer", pin, entry));
            return;
        }
        // An empty list is reported; if its table is also null, that second fault goes unreported.
        if (list->Count == 0) Report(Format("pin %u attribute list (entry %u) holds no attribute", pin, entry));
        if (list->Attributes == nullptr) {
            if (list->Count != 0) Report(Format("pin %u attribute list (entry %u) has no attribute table", pin, entry));
            return;
        }
        for (ULONG i = 0; i < list->Count; ++i) {
            const KSATTRIBUTE* attribute = list->Attributes[i];
            if (attribute == nullptr) {
                // The number here is the attribute's index within the list, not a data range
                // entry.
                Report(Format("pin %u attribute %u is a null pointer", pin, i));
            } else if (attribute->Size < sizeof(KSATTRIBUTE)) {
                Report(Format("pin %u attribute %u has Size %u, below %zu", pin, i, attribute->Size,
                              sizeof(KSATTRIBUTE)));
            }
        }
    }

    void CheckNode(ULONG number) {
        const PCNODE_DESCRIPTOR& node = Node(number);
        CheckAutomationTable(Format("node %u", number), node.AutomationTable);
        // A node with a known type but a broken automation table is still reported, since the
        // automation check runs first.
        if (node.Type == nullptr) {
            Report(Format("node %u has no type", number));
        } else if (!IsKnownNodeType(*node.Type)) {
            Report(Format("node %u has an unknown type %s", number, GuidText(*node.Type).c_str()));
        }
    }

    // One end of a connection: a pin of the filter, whose data must flow the right way, or a
    // node's output (source) or input (destination).
    void CheckEnd(ULONG index, bool source, ULONG node, ULONG pin) {
        const char* role = source ? "starts" : "ends";
        // A PCFILTER_NODE end names one of the filter's own pins, which is range-checked even when
        // the pin table itself is unreadable.
        if (node == PCFILTER_NODE) {
            if (pin >= m_filter.PinCount) {
                Report(Format("connection %u %s at pin %u; the filter has %u pins", index, role, pin,
                              m_filter.PinCount));
                return;
            }
            if (!m_pinsReadable) return;
            // A connection starting at a filter pin carries data coming into the filter, so that
            // pin must flow in; one ending at a filter pin must flow out.
            const KSPIN_DATAFLOW wanted = source ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
            if (Pin(pin).KsPinDescriptor.DataFlow != wanted) {
                Report(Format("connection %u %s at pin %u against the pin's data flow", index, role, pin));
            }
            return;
        }
        // Node ends are checked against NodeCount only, so they need no readable node table.
        if (node >= m_filter.NodeCount) {
            Report(Format("connection %u %s at node %u; the filter has %u nodes", index, role, node,
                          m_filter.NodeCount));
            return;
        }
        if (source && pin != kNodeOutputPin) {
            Report(Format("connection %u leaves node %u from pin %u, not from its output pin 0", index, node, pin));
        }
        if (!source && pin == kNodeOutputPin) {
            Report(Format("connection %u enters node %u at its output pin 0, not at an input", index, node));
        }
    }

    void CheckConnection(ULONG index, const PCCONNECTION_DESCRIPTOR& connection) {
        CheckEnd(index, true, connection.FromNode, connection.FromNodePin);
        CheckEnd(index, false, connection.ToNode, connection.ToNodePin);
        // Only nodes can be joined to themselves; a connection from one filter pin to another has
        // both ends on PCFILTER_NODE and is not counted here.
        if (connection.FromNode != PCFILTER_NODE && connection.FromNode == connection.ToNode) {
            Report(Format("connection %u joins node %u to itself", index, connection.FromNode));
        }
    }

    const PCFILTER_DESCRIPTOR& m_filter;
    bool m_pinsReadable = false;
    bool m_nodesReadable = false;
    std::vector<std::string> m_problems;
};

}  // namespace

// A fresh checker per call starts with no problems and both readability flags false, so calls
// never share results.
std::vector<std::string> CheckFilterDescriptor(const PCFILTER_DESCRIPTOR& descriptor) {
    return FilterChecker(descriptor).Run();
}

}  // namespace sim::portcls
