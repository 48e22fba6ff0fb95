#include "control_panel_launch.h"

#include "common/win_handles.h"

namespace brk7 {
namespace {

constexpr DWORD kControlPanelPathBytes = 256;

}  // namespace

bool LaunchControlPanel() noexcept {
    HKEY raw = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSetupKeyPath, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &raw) != ERROR_SUCCESS) {
        return false;
    }
    const UniqueRegKey key(raw);
    wchar_t path[kControlPanelPathBytes / sizeof(wchar_t)] = {};
    DWORD bytes = sizeof(path);
    // REG_SZ only, and always terminated (a value that fills the buffer without its terminator fails).
    if (RegGetValueW(key.get(), nullptr, kControlPanelValue, RRF_RT_REG_SZ | RRF_NOEXPAND, nullptr, path, &bytes) != ERROR_SUCCESS) {
        return false;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // The path names the program exactly: no command line to parse and no search for it.
    if (!CreateProcessW(path, nullptr, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS, nullptr,
                        nullptr, &startup, &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

}  // namespace brk7
