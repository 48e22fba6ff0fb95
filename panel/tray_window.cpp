/*
 * Runs the program's hidden main window, which owns the notification-area icon, its menu and the
 * panel dialog. create registers the class and creates the window, passing the object so that
 * WindowProc can bind it through GWLP_USERDATA and forward messages to handle. Shell callbacks are
 * reposted as button-up messages: a left click opens the dialog and a right click shows the menu.
 * open runs one modal dialog at a time, then restores the foreground window that HandOver
 * recorded. Destroying the window removes the icon and ends the message loop.
 */
#include "tray_window.h"

#include <psapi.h>
#include <shellapi.h>

#include <iterator>
#include <cwchar>

#include "common/win_handles.h"
#include "panel_dialog.h"
#include "res/resource.h"

namespace brk7::panel {

namespace {

constexpr wchar_t kWindowClass[] = L"Brk7AsioCplTray";
constexpr int kIconAttempts = 5;  // the shell may not be ready at logon
constexpr DWORD kIconRetryMs = 1000;
static_assert(sizeof(NOTIFYICONDATAW) == 976, "the full notification record of the shell");

// The file-name part of a path.
const wchar_t* FileNamePart(const wchar_t* path) {
    // A path without any separator is its own file name; for example, "C:\x\a.exe" yields "a.exe".
    const wchar_t* name = path;
    for (const wchar_t* p = path; *p != 0; ++p) {
        if (*p == L'\\' || *p == L'/') name = p + 1;
    }
    return name;
}

struct RevealSearch {
    wchar_t ownName[MAX_PATH];
    bool found;
};

BOOL CALLBACK RevealIfPanel(HWND window, LPARAM context) {
    auto* const search = reinterpret_cast<RevealSearch*>(context);
    // The buffer holds 27 characters plus the terminator, so a longer title is cut off before the
    // comparison.
    wchar_t title[28] = {};
    GetWindowTextW(window, title, static_cast<int>(std::size(title)));
    // Returning TRUE lets EnumWindows go on to the next window.
    if (std::wcscmp(title, kPanelTitle) != 0) return TRUE;
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    const UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
    if (!process) return TRUE;
    wchar_t image[MAX_PATH] = {};
    if (GetModuleFileNameExW(process.get(), nullptr, image, MAX_PATH) == 0) return TRUE;
    // Only the file names are compared, so a copy of the program started from another directory
    // also matches.
    if (std::wcscmp(FileNamePart(image), search->ownName) != 0) return TRUE;
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    search->found = true;
    // FALSE stops the enumeration at the first matching window.
    return FALSE;
}

}  // namespace

bool RevealRunningDialog() noexcept {
    RevealSearch search{};
    wchar_t ownPath[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, ownPath, MAX_PATH);
    // Copying at most MAX_PATH - 1 characters keeps the last element of the value-initialised
    // ownName as the terminator.
    wcsncpy(search.ownName, FileNamePart(ownPath), MAX_PATH - 1);
    EnumWindows(RevealIfPanel, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

CAsioControlPanelTray::CAsioControlPanelTray(HINSTANCE instance) noexcept
    : m_instance(instance),
      m_icon(LoadIconW(instance, MAKEINTRESOURCEW(IDR_BRK7_MAINFRAME))) {
    // The dialog first opens in the middle of the desktop.
    RECT desktop{};
    // The desktop rectangle starts at 0,0, so half its right and bottom edges is the screen
    // centre; both values are passed by address to each dialog.
    GetWindowRect(GetDesktopWindow(), &desktop);
    m_centreX = desktop.right / 2;
    m_centreY = desktop.bottom / 2;
}

CAsioControlPanelTray::~CAsioControlPanelTray() {
    if (m_window != nullptr) DestroyWindow(m_window);
}

bool CAsioControlPanelTray::create() noexcept {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = m_instance;
    windowClass.hIcon = m_icon;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kWindowClass;
    // An already registered class is accepted, so create can succeed again within the same
    // process.
    if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    // The kInstanceName title is what a second start looks for, and passing this as the creation
    // parameter gives WindowProc its object.
    const HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, kInstanceName, 0, 0, 0, 0, 0, nullptr,
                                        nullptr, m_instance, this);
    return window != nullptr;
}

void CAsioControlPanelTray::HandOver(HWND tray) noexcept {
    // SendMessageW returns only after the window is stored, so the saved window is in place before
    // the posted Open runs.
    SendMessageW(tray, kRememberForegroundMessage, reinterpret_cast<WPARAM>(GetForegroundWindow()), 0);
    SetForegroundWindow(tray);
    PostMessageW(tray, WM_COMMAND, ID_BRK7_OPEN, 0);
}

LRESULT CALLBACK CAsioControlPanelTray::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    CAsioControlPanelTray* self = nullptr;
    if (message == WM_NCCREATE) {
        // WM_NCCREATE is the first message carrying the object; messages before it have no pointer
        // and fall through to DefWindowProcW.
        self = static_cast<CAsioControlPanelTray*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        self->m_window = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    } else {
        self = reinterpret_cast<CAsioControlPanelTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    }
    if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        // Clearing the pointer stops any later message from reaching the object.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        self->m_window = nullptr;
        PostQuitMessage(0);  // with the main window gone the program ends
        return DefWindowProcW(window, message, wParam, lParam);
    }
    return self->handle(message, wParam, lParam);
}

LRESULT CAsioControlPanelTray::handle(UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    switch (message) {
    case WM_CREATE:
        addIcon();
        return 0;  // succeeds whether or not the icon could be added
    case WM_DESTROY:
        removeIcon();
        return 0;
    case kTrayCallbackMessage:
        if (wParam == kNotifyIconId && (lParam == WM_LBUTTONUP || lParam == WM_RBUTTONUP)) {
            // Only this icon's left and right button-up events become messages to this window, so
            // icon clicks and the window's own clicks take one path.
            PostMessageW(m_window, static_cast<UINT>(lParam), 0, 0);
        }
        return 0;
    case WM_LBUTTONUP:
        SendMessageW(m_window, WM_COMMAND, ID_BRK7_OPEN, 0);
        return 0;
    case WM_RBUTTONUP:
        showMenu();
        return 0;
    case WM_COMMAND:
        if (LOWORD(wParam) == ID_BRK7_OPEN) {
            open();
            return 0;
        }
        if (LOWORD(wParam) == ID_BRK7_EXIT) {
            // WM_CLOSE goes to DefWindowProcW, which destroys the window: WM_DESTROY removes the
            // icon, and WM_NCDESTROY quits.
            PostMessageW(m_window, WM_CLOSE, 0, 0);
            return 0;
        }
        break;
    case kRememberForegroundMessage:
        m_savedForeground = reinterpret_cast<HWND>(wParam);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(m_window, message, wParam, lParam);
}

void CAsioControlPanelTray::addIcon() noexcept {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = m_window;
    data.uID = kNotifyIconId;
    data.uFlags = NIF_MESSAGE | NIF_TIP | (m_icon != nullptr ? NIF_ICON : 0);
    data.uCallbackMessage = kTrayCallbackMessage;
    data.hIcon = m_icon;
    wcsncpy(data.szTip, kIconTip, std::size(data.szTip) - 1);
    // There are at most five tries with one second between them, so this thread can block for up
    // to four seconds while handling WM_CREATE.
    for (int attempt = 1; attempt <= kIconAttempts; ++attempt) {
        if (Shell_NotifyIconW(NIM_ADD, &data)) {
            m_iconShown = true;
            return;
        }
        if (attempt < kIconAttempts) Sleep(kIconRetryMs);
    }
}

void CAsioControlPanelTray::removeIcon() noexcept {
    if (!m_iconShown) return;  // no icon: nothing to wait for at exit
    // The flag is cleared first, so a second call does nothing even when every deletion attempt
    // fails.
    m_iconShown = false;
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = m_window;
    data.uID = kNotifyIconId;
    for (int attempt = 1; attempt <= kIconAttempts; ++attempt) {
        if (Shell_NotifyIconW(NIM_DELETE, &data)) return;
        if (attempt < kIconAttempts) Sleep(kIconRetryMs);
    }
}

void CAsioControlPanelTray::showMenu() noexcept {
    const HMENU menu = LoadMenuW(m_instance, MAKEINTRESOURCEW(IDR_BRK7_TRAYMENU));
    if (menu == nullptr) return;
    POINT cursor{};
    GetCursorPos(&cursor);
    SetForegroundWindow(m_window);  // else the menu would not close when the user clicks elsewhere
    TrackPopupMenu(GetSubMenu(menu, 0), TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, m_window, nullptr);
    PostMessageW(m_window, WM_NULL, 0, 0);
    DestroyMenu(menu);
}

void CAsioControlPanelTray::open() noexcept {
    // An Open that arrives while the dialog is running brings the existing dialog forward instead
    // of opening another one.
    if (m_dialogOpen) {
        RevealRunningDialog();
        return;
    }
    m_dialogOpen = true;
    {
        // This scope destroys the dialog before the foreground window is restored.
        CAsioControlPanelDlg dialog(m_instance, &m_centreX, &m_centreY);
        dialog.runModal(m_window);
    }
    // The window is restored once and then cleared, so a later open from the icon does not return
    // focus to a stale window.
    if (m_savedForeground != nullptr) {
        SetForegroundWindow(m_savedForeground);
        m_savedForeground = nullptr;
    }
    m_dialogOpen = false;
}

}  // namespace brk7::panel
