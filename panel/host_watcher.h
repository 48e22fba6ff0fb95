// The control panel's side of the ASIO host protocol: a thread that learns
// when the ASIO host lets the driver go and then turns a DSD rate left in the settings back into
// its PCM word rate.
//
// Lock order: the host-activity mutex first, the driver mutex inside it, never the reverse.
#pragma once

#include <windows.h>

#include "common/win_handles.h"

namespace brk7::panel {

class HostWatcher {
public:
    HostWatcher() noexcept = default;
    ~HostWatcher() { stop(); }
    HostWatcher(const HostWatcher&) = delete;
    HostWatcher& operator=(const HostWatcher&) = delete;

    // Creates or opens the host-active event and the host-activity mutex, makes the quit event
    // and starts the thread, which takes `driverMutex` (owned by the caller, which outlives the
    // watcher) around its settings change. On any failure closes what exists and returns false.
    bool start(HANDLE driverMutex) noexcept;
    // Sets the quit event, waits for the thread without a time limit and closes everything.
    void stop() noexcept;

    // True while an ASIO host holds the driver (the host-active event is set); tested without
    // waiting, also before start() and when the watcher could not start.
    bool hostActive() const noexcept;

private:
    static DWORD WINAPI ThreadMain(void* self);
    void run() noexcept;
    void repairRateAfterHost() noexcept;

    HANDLE m_driverMutex = nullptr;
    UniqueHandle m_thread;
    UniqueHandle m_quitEvent;
    UniqueHandle m_hostActivityMutex;
    UniqueHandle m_hostActiveEvent;
};

}  // namespace brk7::panel
