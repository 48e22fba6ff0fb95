/*
 * Reads the command line to decide whether to open the panel, show only the notification icon, or
 * ask a running instance to quit. A named mutex then keeps a single running instance. A second
 * start that wants the dialog passes the running window to HandOver, finds the mutex already
 * exists, and exits. The instance that stays initialises COM as multithreaded, creates the tray
 * window, hands over to its own window when the dialog is wanted, and pumps messages until
 * GetMessageW stops.
 */
#include "panel_app.h"

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <cwchar>

#include "common/win_handles.h"
#include "res/resource.h"
#include "tray_window.h"

namespace brk7::panel {

// A failed parse falls back to kOpenDialog, the same as no parameter; for example "/x nodialog
// quit" skips "/x", matches "nodialog" and stops there, giving kNoDialog.
StartMode ClassifyCommandLine(const wchar_t* commandLine) noexcept {
    int count = 0;
    wchar_t** const arguments = CommandLineToArgvW(commandLine, &count);
    if (arguments == nullptr) return StartMode::kOpenDialog;
    StartMode mode = StartMode::kOpenDialog;
    // arguments[0] is the program.
    for (int i = 1; i < count; ++i) {
        const wchar_t* const argument = arguments[i];
        // An empty quoted argument has L'\0' first, so it is not a switch, matches neither word
        // and yields kOpenDialog.
        if (argument[0] == L'-' || argument[0] == L'/') continue;  // a switch
        if (std::wcscmp(argument, L"quit") == 0) {
            mode = StartMode::kQuit;
        } else if (std::wcscmp(argument, L"nodialog") == 0) {
            mode = StartMode::kNoDialog;
        }
        break;  // only the first plain parameter counts
    }
    // CommandLineToArgvW returns one LocalAlloc block, freed here once the parse is done.
    LocalFree(arguments);
    return mode;
}

namespace {

// Uninitialises COM on every way out.
struct ComApartment {
    // Set from CoInitializeEx's result, so only a successful initialisation is balanced by
    // CoUninitialize.
    bool initialised;
    ~ComApartment() {
        if (initialised) CoUninitialize();
    }
};

// The single-instance mutex, released and closed at exit.
struct InstanceMutex {
    UniqueHandle handle;
    // The mutex is released before UniqueHandle closes it; ownership comes from creating it with
    // initial ownership.
    ~InstanceMutex() {
        if (handle) ReleaseMutex(handle.get());
    }
};

}  // namespace

int RunControlPanel(HINSTANCE instance, const wchar_t* commandLine) noexcept {
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);

    const StartMode mode = ClassifyCommandLine(commandLine);
    // Looked up before the mutex, so that quit and hand-over reach an instance that is already
    // running.
    const HWND running = FindWindowW(nullptr, kInstanceName);
    if (mode == StartMode::kQuit) {
        // With nothing running, quit does nothing and exits with 0, without creating the mutex or
        // a window.
        if (running != nullptr) PostMessageW(running, WM_COMMAND, ID_BRK7_EXIT, 0);
        return 0;
    }
    if (mode == StartMode::kOpenDialog && running != nullptr) {
        CAsioControlPanelTray::HandOver(running);
    }

    // When another instance created the mutex first, this call opens it without ownership and
    // GetLastError reports ERROR_ALREADY_EXISTS.
    InstanceMutex single{UniqueHandle(CreateMutexW(nullptr, TRUE, kInstanceName))};
    if (!single.handle) return 1;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        single.handle.reset();  // not ours to release: the running instance goes on
        return 0;
    }

    const ComApartment com{SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))};
    if (!com.initialised) return 1;

    CAsioControlPanelTray tray(instance);
    if (!tray.create()) return 1;
    if (mode == StartMode::kOpenDialog) {
        CAsioControlPanelTray::HandOver(tray.window());
    }

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // After WM_QUIT, wParam holds the code given to PostQuitMessage.
    return static_cast<int>(message.wParam);
}

}  // namespace brk7::panel
