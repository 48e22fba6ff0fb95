#include "host_watcher.h"

#include "common/host_end_rate.h"
#include "common/mutex_lock.h"
#include "common/named_objects.h"
#include "cpl_reg_util.h"

namespace brk7::panel {

bool HostWatcher::start(HANDLE driverMutex) noexcept {
    stop();
    m_driverMutex = driverMutex;
    m_hostActiveEvent.reset(CreateEventW(nullptr, TRUE, FALSE, kHostActiveEventName));
    m_hostActivityMutex.reset(CreateMutexW(nullptr, FALSE, kHostActivityMutexName));
    m_quitEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (m_hostActiveEvent && m_hostActivityMutex && m_quitEvent) {
        m_thread.reset(CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr));
    }
    if (!m_thread) {
        stop();
        return false;
    }
    return true;
}

void HostWatcher::stop() noexcept {
    if (m_thread) {
        SetEvent(m_quitEvent.get());
        WaitForSingleObject(m_thread.get(), INFINITE);
        m_thread.reset();
    }
    m_quitEvent.reset();
    m_hostActiveEvent.reset();
    m_hostActivityMutex.reset();
}

bool HostWatcher::hostActive() const noexcept {
    if (m_hostActiveEvent) {
        return WaitForSingleObject(m_hostActiveEvent.get(), 0) == WAIT_OBJECT_0;
    }
    // Not started yet (the dialog's first RefreshAll runs before the watcher starts) or not
    // startable: the host's own event tells, when a host made it.
    const UniqueHandle event(OpenEventW(SYNCHRONIZE, FALSE, kHostActiveEventName));
    return event && WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0;
}

DWORD WINAPI HostWatcher::ThreadMain(void* self) {
    static_cast<HostWatcher*>(self)->run();
    return 0;
}

void HostWatcher::run() noexcept {
    for (;;) {
        // 1. The host lets the driver go (or none holds it): its mutex becomes ours.
        const HANDLE forMutex[] = {m_quitEvent.get(), m_hostActivityMutex.get()};
        const DWORD first = WaitForMultipleObjects(2, forMutex, FALSE, INFINITE);
        if (first == WAIT_OBJECT_0) return;
        if (first == WAIT_OBJECT_0 + 1 || first == WAIT_ABANDONED_0 + 1) {
            repairRateAfterHost();
            ResetEvent(m_hostActiveEvent.get());
            ReleaseMutex(m_hostActivityMutex.get());
        }
        // 2. A new host takes the driver.
        const HANDLE forHost[] = {m_quitEvent.get(), m_hostActiveEvent.get()};
        if (WaitForMultipleObjects(2, forHost, FALSE, INFINITE) == WAIT_OBJECT_0) return;
    }
}

void HostWatcher::repairRateAfterHost() noexcept {
    CCplRegUtil settings;
    const MutexLock lock(m_driverMutex);
    ApplyHostEndRate(settings, HostEndRule::kPanel);
}

}  // namespace brk7::panel
