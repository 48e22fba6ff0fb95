// Shared pages on Linux: anonymous shared memory, which mremap can show at a second address
// (a zero old size asks for a new mapping of the same pages). Every region and view is
// reserved with one inaccessible page on each side.
#ifndef _WIN32

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <sys/mman.h>

#include "shared_pages.h"

namespace sim::pages {
namespace {

// Reserves `bytes` plus a guard page on each side; the usable part starts one page in.
char* ReserveGuarded(size_t bytes) {
    void* reserved = mmap(nullptr, bytes + 2 * kPageBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return reserved == MAP_FAILED ? nullptr : static_cast<char*>(reserved) + kPageBytes;
}

void Unreserve(void* usable, size_t bytes) { munmap(static_cast<char*>(usable) - kPageBytes, bytes + 2 * kPageBytes); }

}  // namespace

bool Allocate(size_t bytes, Region* region) {
    char* base = ReserveGuarded(bytes);
    if (base == nullptr) return false;
    if (mmap(base, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
        Unreserve(base, bytes);
        return false;
    }
    *region = Region{base, bytes, nullptr};
    return true;
}

void Retire(const Region& region) {
    madvise(region.base, region.bytes, MADV_REMOVE);
    mprotect(region.base, region.bytes, PROT_NONE);
}

void Release(const Region& region) { Unreserve(region.base, region.bytes); }

void* MapView(const Region& region) {
    char* view = ReserveGuarded(region.bytes);
    if (view == nullptr) return nullptr;
    void* mapped = mremap(region.base, 0, region.bytes, MREMAP_MAYMOVE | MREMAP_FIXED, view);
    if (mapped == MAP_FAILED) {
        Unreserve(view, region.bytes);
        return nullptr;
    }
    return view;
}

void UnmapView(void* view, size_t bytes) { Unreserve(view, bytes); }

}  // namespace sim::pages

#endif
