// The wave filter's description as the port class framework sees it, built from the device
// model: one pin per terminal, nodes for the converters and the units, the connections along the
// render and capture chains, and the data ranges of the two streaming pins.
#pragma once

#include "kernel_platform.h"

class CUSBAudioEntity;

// One pin or node of the description. Pins and nodes share this element (and its 144-byte
// stride, which the framework reads from the descriptor); the chain link strings the elements
// of the render and capture chains while the description is built.
struct FilterElement {
    union {
        PCPIN_DESCRIPTOR pin;
        PCNODE_DESCRIPTOR node;
    };
    CUSBAudioEntity* entity;  // the pin's terminal or the node's unit; null for ADC and DAC nodes
    ULONG number;             // pin or node number
    UCHAR isPin;              // 1 for pins, 0 for nodes
    LIST_ENTRY chainLink;
};
static_assert(sizeof(FilterElement) == 144, "pin and node elements have a 144-byte stride");

// The automation tables the description hands out: the filter's (component id and jack
// properties) and those of the volume and mute nodes. They belong to the miniport, whose
// property handlers they name.
struct FilterAutomationTables {
    const PCAUTOMATION_TABLE* filter;
    const PCAUTOMATION_TABLE* volumeNode;
    const PCAUTOMATION_TABLE* muteNode;
};

// What the build fills, in this order; the miniport keeps it as one field.
struct FilterDescriptorRecord {
    PCFILTER_DESCRIPTOR filter;
    ULONG captureRangeCount;
    PKSDATARANGE* captureRanges;  // the capture streaming pin's ranges
    ULONG playbackRangeCount;
    PKSDATARANGE* playbackRanges;  // the playback streaming pin's ranges
};

inline const FilterElement* FilterPin(const PCFILTER_DESCRIPTOR& filter, ULONG pin) {
    return reinterpret_cast<const FilterElement*>(filter.Pins) + pin;
}
inline const FilterElement* FilterNode(const PCFILTER_DESCRIPTOR& filter, ULONG node) {
    return reinterpret_cast<const FilterElement*>(filter.Nodes) + node;
}
