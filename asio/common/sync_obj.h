// Holders of the events through which the programs signal each other.
#pragma once

#include "win_handles.h"

#include <array>
#include <cstddef>

namespace brk7 {

// A fixed set of owned event handles; null where not created.
template <std::size_t Count>
class SYNCOBJ {
public:
    HANDLE handle(std::size_t index) const noexcept { return m_handles[index].get(); }

    // Gives `other` its own duplicates of all handles. Copies nothing and returns false if any is
    // missing or cannot be duplicated.
    bool copyTo(SYNCOBJ& other) const noexcept {
        std::array<UniqueHandle, Count> copies;
        for (std::size_t i = 0; i < Count; ++i) {
            copies[i] = DuplicateOwnHandle(m_handles[i].get());
            if (!copies[i]) {
                return false;
            }
        }
        other.m_handles = std::move(copies);
        return true;
    }

protected:
    std::array<UniqueHandle, Count> m_handles;
};

// The ASIO driver's events: its presence marker, the settings-changed event and the unnamed quit
// event of its settings watcher.
class SYNCOBJ_ASIO : public SYNCOBJ<3> {
public:
    enum Slot : std::size_t { kPresenceMarker = 0, kSettingsChanged = 1, kWatcherQuit = 2 };

    // All three or none.
    bool create() noexcept;
    void close() noexcept;

    HANDLE presenceMarker() const noexcept { return handle(kPresenceMarker); }
    HANDLE settingsChanged() const noexcept { return handle(kSettingsChanged); }
    HANDLE watcherQuit() const noexcept { return handle(kWatcherQuit); }
};

}  // namespace brk7
