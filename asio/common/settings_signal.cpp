/*
 * Notifies a listening driver that the settings changed, touching only events that already exist.
 */
#include "settings_signal.h"

#include "named_objects.h"
#include "win_handles.h"

namespace brk7 {

void signalSettingsChanged() noexcept {
    // The temporary handle closes at once. It only tests whether the marker exists.
    if (!UniqueHandle(OpenEventW(SYNCHRONIZE, FALSE, kPresenceMarkerName))) {
        return;
    }
    const UniqueHandle changed(OpenEventW(EVENT_MODIFY_STATE, FALSE, kSettingsChangedEventName));
    if (changed) {
        SetEvent(changed.get());
    }
}

}  // namespace brk7
