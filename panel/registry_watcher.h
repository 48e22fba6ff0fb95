// Watches a registry key and its subtree from worker threads: CRegKeyWatcher calls
// onChange() on one of its threads after every change; CRegistryNotify turns that into a
// WM_APP (wParam 0) posted to a window.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "common/win_handles.h"

namespace brk7::panel {

class CRegKeyWatcher {
public:
    // `threadCount` is clamped to 1..16; start() makes one thread more than that.
    CRegKeyWatcher(HKEY root, const wchar_t* subkey, unsigned threadCount);
    virtual ~CRegKeyWatcher();
    CRegKeyWatcher(const CRegKeyWatcher&) = delete;
    CRegKeyWatcher& operator=(const CRegKeyWatcher&) = delete;

    // Creates every thread suspended, then resumes them all. If one cannot be created, none runs
    // and false is returned.
    bool start() noexcept;
    // Sets the stop event and waits for every thread; idempotent.
    void stop() noexcept;

    unsigned threadCount() const noexcept { return m_threadCount; }
    size_t runningThreads() const noexcept { return m_threads.size(); }

protected:
    // On a watcher thread, after a change; must not touch state of the UI thread.
    virtual void onChange() noexcept = 0;

private:
    static DWORD WINAPI ThreadMain(void* self);
    void watch() noexcept;

    UniqueHandle m_stopEvent;
    HKEY m_root;
    std::wstring m_subkey;
    std::vector<UniqueHandle> m_threads;
    unsigned m_threadCount;
};

class CRegistryNotify : public CRegKeyWatcher {
public:
    using CRegKeyWatcher::CRegKeyWatcher;
    ~CRegistryNotify() override;
    // Posts to `window` from now on; call before start().
    void setWindow(HWND window) noexcept { m_window = window; }

protected:
    void onChange() noexcept override;

private:
    HWND m_window = nullptr;
};

// The number of logical processors: the set bits of every processor-core entry's mask of
// GetLogicalProcessorInformation; 0 when that function is missing or fails.
unsigned CountLogicalProcessors() noexcept;

}  // namespace brk7::panel
