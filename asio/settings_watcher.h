// The ASIO driver's settings watcher: wakes when the control panel signals a settings change and
// hands the driver the values it then finds in the registry.
#pragma once

#include "common/cmn_reg_util.h"
#include "common/sync_obj.h"

#include <functional>
#include <system_error>
#include <thread>

namespace brk7 {

struct SettingsSnapshot {
    DWORD bufferSizeIndex;
    DWORD samplingRate;
    wchar_t selected[kSelectedChars];
};

class CSettingsWatcher {
public:
    // Runs on the watcher thread with the driver mutex held; compares and reacts. Must not throw.
    using Reaction = std::function<void(const SettingsSnapshot&)>;

    CSettingsWatcher() = default;
    ~CSettingsWatcher() { stop(); }
    CSettingsWatcher(const CSettingsWatcher&) = delete;
    CSettingsWatcher& operator=(const CSettingsWatcher&) = delete;

    // The watcher keeps its own copies of the driver's events and of the driver mutex handle.
    // Returns false, starting nothing, if any of them is missing.
    bool start(const SYNCOBJ_ASIO& events, HANDLE driverMutex, Reaction reaction);
    // Asks the thread to end and waits for it; the presence marker is reset by then.
    void stop() noexcept;

private:
    void run();

    SYNCOBJ_ASIO m_events;
    UniqueHandle m_driverMutex;
    Reaction m_reaction;
    CmnRegUtil m_settings;
    std::thread m_thread;
};

}  // namespace brk7
