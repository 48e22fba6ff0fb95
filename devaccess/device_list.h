// The audio interfaces the kernel driver serves, found through the device setup API.
//
// The list belongs to one owner, which serialises enumerate against its readers (the library
// takes no locks).
#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "device_entry.h"

namespace brk7 {

// The device interface class searched: the kernel-streaming audio category.
extern const GUID kAudioInterfaceCategory;

class CDeviceList {
public:
    CDeviceList() noexcept;
    CDeviceList(const CDeviceList&) = delete;
    CDeviceList& operator=(const CDeviceList&) = delete;

    // Rebuilds the list: one entry per present audio interface bound to the driver's service whose
    // path holds the wave filter's reference part and whose control channel answered the four
    // requests of DEVICE_ENTRY::fill, in ascending serialNumber order (UTF-16 code units). Always
    // returns 0; the caller judges the outcome by size().
    int enumerate() noexcept;

    size_t size() const noexcept { return m_entries.size(); }
    // The entry at `index`; null past the end.
    DEVICE_ENTRY* at(size_t index) noexcept;
    const DEVICE_ENTRY* at(size_t index) const noexcept;
    // The index of the first entry whose instanceId equals `id` ignoring case; size() if none does.
    size_t findByInstanceId(const WCHAR* id) const noexcept;
    void clear() noexcept { m_entries.clear(); }

private:
    std::vector<std::unique_ptr<DEVICE_ENTRY>> m_entries;
};

}  // namespace brk7
