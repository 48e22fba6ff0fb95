// A property request as the port class hands it to a miniport's handler, with buffers of its
// own. The value buffer starts filled with 0xCC, so a test sees exactly which bytes the handler
// wrote.
#pragma once

#include <cstddef>
#include <cstring>

#include "pc/portcls.h"

namespace sim::portcls {

struct PropertyRequest {
    static constexpr ULONG kValueCapacity = 160;

    PropertyRequest(const GUID& set, ULONG id, ULONG itemFlags, ULONG node, ULONG verb, ULONG valueSize) {
        item.Set = &set;
        item.Id = id;
        item.Flags = itemFlags;
        std::memset(value, 0xCC, sizeof value);
        request.Node = node;
        request.Verb = verb;
        request.ValueSize = valueSize;
        request.PropertyItem = &item;
        request.Value = value;
    }
    PropertyRequest(const PropertyRequest& other) { *this = other; }
    PropertyRequest& operator=(const PropertyRequest& other) {
        if (this == &other) return *this;
        item = other.item;
        request = other.request;
        instance = other.instance;
        std::memcpy(value, other.value, sizeof value);
        // Pointers into the other request's own members name this one's.
        if (other.request.PropertyItem == &other.item) request.PropertyItem = &item;
        if (other.request.Instance == &other.instance) request.Instance = &instance;
        if (other.request.Value == other.value) request.Value = value;
        return *this;
    }

    // Gives the request a 32-bit instance: a channel for node properties, a pin for jacks.
    void SetInstance(ULONG channelOrPin) {
        instance = channelOrPin;
        request.Instance = &instance;
        request.InstanceSize = sizeof instance;
    }

    template <typename T = ULONG>
    T At(size_t offset) const {
        T field;
        std::memcpy(&field, value + offset, sizeof field);
        return field;
    }
    template <typename T>
    void Put(size_t offset, T field) {
        std::memcpy(value + offset, &field, sizeof field);
    }

    PCPROPERTY_ITEM item{};
    PCPROPERTY_REQUEST request{};
    ULONG instance = 0;
    alignas(8) UCHAR value[kValueCapacity];
};

}  // namespace sim::portcls
