/*
 * Creates and closes the driver's three events as one set.
 */
#include "sync_obj.h"

#include "named_objects.h"

namespace brk7 {

bool SYNCOBJ_ASIO::create() noexcept {
    // The marker is manual reset and the two others are auto reset, all unsignalled. The quit
    // event is unnamed, so it belongs to this object alone.
    UniqueHandle marker(CreateEventW(nullptr, TRUE, FALSE, kPresenceMarkerName));
    UniqueHandle changed(CreateEventW(nullptr, FALSE, FALSE, kSettingsChangedEventName));
    UniqueHandle quit(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // On any failure the locals close whatever was created and the members stay as they were.
    if (!marker || !changed || !quit) {
        return false;
    }
    m_handles[kPresenceMarker] = std::move(marker);
    m_handles[kSettingsChanged] = std::move(changed);
    m_handles[kWatcherQuit] = std::move(quit);
    return true;
}

void SYNCOBJ_ASIO::close() noexcept {
    m_handles[kSettingsChanged].reset();
    m_handles[kWatcherQuit].reset();
    m_handles[kPresenceMarker].reset();
}

}  // namespace brk7
