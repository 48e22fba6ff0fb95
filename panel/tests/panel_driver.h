// Drives the control panel from a test as a user would: starts the program (its simulated-device
// variant or the deliverable), finds its windows, sends the messages a user's clicks send, reads
// what its lists show, and talks to the simulation in its process (simulation_protocol.h).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "common/win_handles.h"

namespace brk7::panel::test {

inline constexpr DWORD kPanelWaitMs = 30000;

// What one of the panel's drop-down lists shows.
struct ListState {
    std::vector<std::wstring> entries;
    int selected = -1;  // CB_ERR: none
    bool enabled = false;

    std::wstring selectedText() const { return selected >= 0 && size_t(selected) < entries.size() ? entries[selected] : L""; }
};

// A started control panel process.
class PanelProcess {
public:
    // Starts `program` (a file beside the tests) with `arguments`, with `devices` (the variable of
    // simulation_protocol.h; empty: no devices) in its environment.
    PanelProcess(const wchar_t* program, const std::wstring& arguments, const std::wstring& devices = L"");
    ~PanelProcess();  // ends a process still running (a failed test) and waits for it
    PanelProcess(const PanelProcess&) = delete;
    PanelProcess& operator=(const PanelProcess&) = delete;

    HANDLE process() const { return m_process.get(); }
    DWORD id() const { return m_id; }
    // Waits for the process to end; its exit code, or STILL_ACTIVE when it did not end in time.
    DWORD waitForExit(DWORD timeoutMs = kPanelWaitMs);

    // One command to the simulation in the process, its one-line answer (without "\n").
    std::string simulation(const std::string& command);

private:
    DWORD m_id = 0;  // before m_process: Start() fills it in
    UniqueHandle m_process;
    UniqueHandle m_pipe;
};

// Runs the program to its end (a second start); its exit code.
DWORD RunPanelToEnd(const wchar_t* program, const std::wstring& arguments);

// The running instance's hidden tray window; null when none.
HWND FindTrayWindow();
// Top-level windows titled "Brennic KR-7 Control Panel" of process `processId`, `width` wide
// (600 for both dialogs; the height tells them apart: 290 panel, 190 about box).
std::vector<HWND> FindDialogs(DWORD processId, int height);
// Waits for exactly one such window; null after the time-out.
HWND WaitForDialog(DWORD processId, int height, DWORD timeoutMs = kPanelWaitMs);
bool WaitForNoDialog(DWORD processId, int height, DWORD timeoutMs = kPanelWaitMs);

ListState ReadList(HWND dialog, int id);
// Selects entry `entry` as the user's click does: the list changes, then the dialog is told.
void ChooseEntry(HWND dialog, int id, int entry);
// The index of the entry with this text; -1 when none.
int EntryIndex(const ListState& list, const std::wstring& text);

// Polls `condition` until it holds or the time-out passes; its last value.
template <typename Condition>
bool Eventually(Condition condition, DWORD timeoutMs = kPanelWaitMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (condition()) return true;
        if (GetTickCount() - start > timeoutMs) return condition();
        Sleep(20);
    }
}

// The window's pixels as the screen shows them, saved as PNG (GDI+) at `path`; false on failure.
bool SaveWindowScreenshot(HWND window, const std::wstring& path);

// WM_DEVICECHANGE as Windows sends it for an audio interface arriving or leaving (Wine sends none).
void SendDeviceChange(HWND dialog, WPARAM event);

}  // namespace brk7::panel::test
