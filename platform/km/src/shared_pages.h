// Memory the host can show at more than one address: the pool's blocks of a page or more, which
// a driver may map into a simulated process, come from here, so that such a mapping is the same
// memory as the block and not a copy. Windows gives pool allocations of a page or more whole
// pages of their own, page-aligned, which is what makes mapping them into a process safe; the
// simulation's blocks of that size are built the same way.
//
// On Linux each region sits between two inaccessible pages, so that a run over either end of a
// block (or of a process's view of it) faults at once instead of reaching other memory.
#pragma once

#include <cstddef>

namespace sim::pages {

constexpr size_t kPageBytes = 0x1000;

constexpr size_t RoundUp(size_t bytes) { return (bytes + kPageBytes - 1) & ~(kPageBytes - 1); }

// Whole pages at `base`, `bytes` long (a multiple of kPageBytes), readable and writable.
struct Region {
    void* base = nullptr;
    size_t bytes = 0;
    void* section = nullptr;  // what the system keeps the pages by, where it needs one
};

// Zeroed pages, or false when the host has none.
bool Allocate(size_t bytes, Region* region);
// The pages become inaccessible and give their memory back; the addresses stay reserved, so
// that no later block takes them while a stale pointer may still reach them.
void Retire(const Region& region);
// Gives the addresses back too.
void Release(const Region& region);

// A second view of all the region's pages, at an address of its own; null when the host cannot
// make one.
void* MapView(const Region& region);
void UnmapView(void* view, size_t bytes);

}  // namespace sim::pages
