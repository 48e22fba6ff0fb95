#include "settings_watcher.h"

#include "common/mutex_lock.h"

namespace brk7 {

bool CSettingsWatcher::start(const SYNCOBJ_ASIO& events, HANDLE driverMutex, Reaction reaction) {
    UniqueHandle mutex = DuplicateOwnHandle(driverMutex);
    if (m_thread.joinable() || !mutex || !events.copyTo(m_events)) {
        return false;
    }
    m_driverMutex = std::move(mutex);
    m_reaction = std::move(reaction);
    // The marker is set before start() returns, so a change signalled from now on is seen.
    SetEvent(m_events.presenceMarker());
    try {
        m_thread = std::thread(&CSettingsWatcher::run, this);
    } catch (const std::system_error&) {
        ResetEvent(m_events.presenceMarker());
        return false;
    }
    return true;
}

void CSettingsWatcher::stop() noexcept {
    if (m_thread.joinable()) {
        SetEvent(m_events.watcherQuit());
        m_thread.join();
    }
}

void CSettingsWatcher::run() {
    const HANDLE waits[] = {m_events.watcherQuit(), m_events.settingsChanged()};
    for (;;) {
        const DWORD result = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0 + 1) {
            const MutexLock lock(m_driverMutex.get());
            SettingsSnapshot snapshot{};
            snapshot.bufferSizeIndex = m_settings.readBufferSizeIndex();
            snapshot.samplingRate = m_settings.readSamplingRate();
            m_settings.readSelected(snapshot.selected);
            m_reaction(snapshot);
        } else {
            // The quit event, or a failed wait on our own handles, which would fail again at once.
            break;
        }
    }
    ResetEvent(m_events.presenceMarker());
}

}  // namespace brk7
