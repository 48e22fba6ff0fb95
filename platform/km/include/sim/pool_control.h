// Test-facing controls of the simulated pool.
#pragma once

#include "km/types.h"

namespace sim::pool {

struct Usage {
    SIZE_T blocks;
    SIZE_T bytes;
};

// Makes an allocation fail: the allocation with the given tag (0 = any tag) after `skip`
// successful ones. One injected failure at a time; it fires once.
void FailAllocation(ULONG tag, ULONG skip = 0);
void ClearInjectedFailure();

// The live pool block that holds `address`, for checks of what a driver hands to hardware.
struct BlockInfo {
    const void* base;
    SIZE_T size;
    POOL_TYPE type;
};
bool FindBlock(const void* address, BlockInfo& block);

Usage Outstanding();
Usage OutstandingWithTag(ULONG tag);

// Bug-checks (verifier code 0xC4, parameter 0x62) when any pool block is still allocated,
// listing tags and sizes; `when` names the moment, e.g. "driver unload".
void RequireNoOutstanding(const char* when);

// Makes a tag from its four characters in the order they appear in pool dumps.
constexpr ULONG Tag(const char (&text)[5]) {
    return ULONG(UCHAR(text[0])) | ULONG(UCHAR(text[1])) << 8 | ULONG(UCHAR(text[2])) << 16 |
           ULONG(UCHAR(text[3])) << 24;
}

}  // namespace sim::pool
