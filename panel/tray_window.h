// The program's main window: hidden, never shown, titled with the single-instance
// name so that a second start finds it; it owns the notification-area icon and its menu and
// opens the panel dialog.
#pragma once

#include <windows.h>

namespace brk7::panel {

inline constexpr wchar_t kInstanceName[] = L"Global\\{9EFC924D-7F04-4F06-A155-DAB597562576}";
inline constexpr UINT kNotifyIconId = 100;
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;     // from the shell
inline constexpr UINT kRememberForegroundMessage = WM_APP + 2;  // wParam: the window to restore
inline constexpr wchar_t kIconTip[] = L"Brennic KR-7 Control Panel";

class CAsioControlPanelTray {
public:
    explicit CAsioControlPanelTray(HINSTANCE instance) noexcept;
    ~CAsioControlPanelTray();
    CAsioControlPanelTray(const CAsioControlPanelTray&) = delete;
    CAsioControlPanelTray& operator=(const CAsioControlPanelTray&) = delete;

    // Creates the hidden window (WS_EX_TOOLWINDOW, 0 x 0, no parent); false on failure.
    bool create() noexcept;
    HWND window() const noexcept { return m_window; }

    // Remembers the current foreground window, brings the tray window forward and posts Open:
    // the hand-over a second start performs on the running instance.
    static void HandOver(HWND tray) noexcept;

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam) noexcept;
    void addIcon() noexcept;
    void removeIcon() noexcept;
    void showMenu() noexcept;
    void open() noexcept;

    HINSTANCE m_instance;
    HWND m_window = nullptr;
    // The icon, the dialog-open flag, the window to bring back to the
    // foreground when the dialog closes, and the dialog centre (screen coordinates).
    HICON m_icon;
    bool m_dialogOpen = false;
    HWND m_savedForeground = nullptr;
    LONG m_centreX;
    LONG m_centreY;
    bool m_iconShown = false;  // NIM_ADD succeeded: only then is there an icon to remove
};

// Step 1 of Open while the dialog runs: shows and brings forward the first top-level window
// titled "Brennic KR-7 Control Panel" whose process runs an executable of this program's file
// name. False when there is none.
bool RevealRunningDialog() noexcept;

}  // namespace brk7::panel
