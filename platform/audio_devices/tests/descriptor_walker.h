// An independent reader of configuration descriptor sets for the tests: it follows bLength
// and remembers, for each descriptor, which interface and alternate setting it belongs to.
#pragma once

#include <string>
#include <vector>

#include "km/types.h"

namespace sim::audio::testing {

struct WalkedDescriptor {
    size_t offset;
    UCHAR length;
    UCHAR type;
    UCHAR subtype;  // byte 2 when present
    int interfaceNumber;  // -1 before the first interface descriptor
    int alternateSetting;
    const UCHAR* bytes;
    USHORT Word(size_t at) const { return USHORT(bytes[at] | bytes[at + 1] << 8); }
};

struct Walk {
    std::vector<WalkedDescriptor> descriptors;
    std::string error;  // empty when every bLength chained exactly to wTotalLength
};

inline Walk WalkConfiguration(const std::vector<UCHAR>& set) {
    Walk walk;
    if (set.size() < 9 || set[1] != 2) {
        walk.error = "no configuration descriptor";
        return walk;
    }
    const size_t total = size_t(set[2] | set[3] << 8);
    if (total != set.size()) walk.error = "wTotalLength " + std::to_string(total) + " of " + std::to_string(set.size());
    int interfaceNumber = -1;
    int alternateSetting = -1;
    size_t offset = 0;
    while (offset < set.size()) {
        const UCHAR length = set[offset];
        if (length < 2 || offset + length > set.size()) {
            walk.error = "bLength " + std::to_string(length) + " at " + std::to_string(offset);
            return walk;
        }
        const UCHAR type = set[offset + 1];
        if (type == 4) {
            interfaceNumber = set[offset + 2];
            alternateSetting = set[offset + 3];
        }
        walk.descriptors.push_back({offset, length, type, length > 2 ? set[offset + 2] : UCHAR(0), interfaceNumber,
                                    alternateSetting, set.data() + offset});
        offset += length;
    }
    return walk;
}

}  // namespace sim::audio::testing
