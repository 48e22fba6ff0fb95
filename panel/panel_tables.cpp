/*
 * Linear lookups in the panel's tables: IsDsdRate matches a rate against the DSD entries, and the
 * other two return a value's list index, or -1 when the value is missing.
 */
#include "panel_tables.h"

namespace brk7::panel {

bool IsDsdRate(DWORD hertz) noexcept {
    for (const RateEntry& entry : kDsdRates) {
        if (entry.hertz == hertz) return true;
    }
    return false;
}

// For example, stored index 4 gives entry 3 (128 samples), and 3 gives -1.
int BufferSizeEntryOf(DWORD storedIndex) noexcept {
    for (size_t i = 0; i < std::size(kBufferSizes); ++i) {
        if (kBufferSizes[i].storedIndex == storedIndex) return static_cast<int>(i);
    }
    return -1;
}

int FormatEntryOf(DWORD sampleType) noexcept {
    for (size_t i = 0; i < std::size(kFormats); ++i) {
        if (kFormats[i].sampleType == sampleType) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace brk7::panel
