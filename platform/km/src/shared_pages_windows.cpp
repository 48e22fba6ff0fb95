// Shared pages on Windows (the simulation as a user-mode library under Wine): a section backed
// by the paging file, mapped once for the block and once more for each view. No guard pages:
// a view cannot be placed inside a reservation without the newest placeholder calls.
#ifdef _WIN32

#include <windows.h>

#include "shared_pages.h"

namespace sim::pages {

bool Allocate(size_t bytes, Region* region) {
    const unsigned long long size = bytes;
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, DWORD(size >> 32), DWORD(size),
                                        nullptr);
    if (section == nullptr) return false;
    void* base = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, bytes);
    if (base == nullptr) {
        CloseHandle(section);
        return false;
    }
    *region = Region{base, bytes, section};
    return true;
}

void Retire(const Region& region) {
    DWORD previous = 0;
    VirtualProtect(region.base, region.bytes, PAGE_NOACCESS, &previous);
}

void Release(const Region& region) {
    UnmapViewOfFile(region.base);
    CloseHandle(static_cast<HANDLE>(region.section));
}

void* MapView(const Region& region) {
    return MapViewOfFile(static_cast<HANDLE>(region.section), FILE_MAP_ALL_ACCESS, 0, 0, region.bytes);
}

void UnmapView(void* view, size_t) { UnmapViewOfFile(view); }

}  // namespace sim::pages

#endif
