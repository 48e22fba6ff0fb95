// What the pool tells the memory manager about its blocks of whole pages (internal to the
// runtime): the pages a range lies in, for mappings into a simulated process.
#pragma once

#include "km/types.h"
#include "shared_pages.h"

namespace sim::pool_internal {

// The pages of the live page block that holds all of [address, address + bytes); false when no
// such block holds the range (a heap block shares its pages with other allocations).
bool PagesOf(const void* address, SIZE_T bytes, sim::pages::Region* pages);
// A process view of a page block's pages appeared or went; the block is not freed while one
// exists.
void CountView(const void* base, bool added);

}  // namespace sim::pool_internal
