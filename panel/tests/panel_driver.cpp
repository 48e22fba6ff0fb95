/*
 * Test helpers that run the control panel as a separate process and work it from outside. Start()
 * launches the program with a copy of this process's environment plus the simulated-device
 * variable. FindDialogs() and WaitForDialog() locate its dialogs by enumerating top-level windows.
 * The list helpers read and change combo boxes through CB_ messages and send the dialog the
 * notification a click would. PanelProcess::simulation() exchanges one-line commands with the
 * process over a named pipe that it connects to lazily. SaveWindowScreenshot() copies screen
 * pixels and encodes them through GDI+.
 */
#include "panel_driver.h"

#include <dbt.h>
#include <objidl.h>
#include <gdiplus.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "devaccess/device_list.h"
#include "simulation_protocol.h"
#include "test_support.h"

namespace brk7::panel::test {

namespace {

constexpr wchar_t kInstanceTitle[] = L"Global\\{9EFC924D-7F04-4F06-A155-DAB597562576}";
constexpr wchar_t kDialogTitle[] = L"Brennic KR-7 Control Panel";

// The process's environment with `name`=`value` added (replacing an earlier value).
std::vector<wchar_t> EnvironmentWith(const wchar_t* name, const std::wstring& value) {
    std::vector<wchar_t> block;
    const std::wstring prefix = std::wstring(name) + L"=";
    wchar_t* const environment = GetEnvironmentStringsW();
    // The block is a run of null-terminated "name=value" strings ended by an empty one, so the
    // walk stops at a string whose first character is 0.
    for (const wchar_t* entry = environment; *entry != 0; entry += wcslen(entry) + 1) {
        // Case-insensitive, as Windows treats variable names, so an earlier value in any case is
        // dropped.
        if (_wcsnicmp(entry, prefix.c_str(), prefix.size()) == 0) continue;
        block.insert(block.end(), entry, entry + wcslen(entry) + 1);
    }
    FreeEnvironmentStringsW(environment);
    const std::wstring added = prefix + value;
    block.insert(block.end(), added.begin(), added.end());
    // The first 0 ends the added string and the second ends the block, e.g. "A=1\0X=v\0\0".
    block.push_back(0);
    block.push_back(0);
    return block;
}

UniqueHandle Start(const wchar_t* program, const std::wstring& arguments, const std::wstring& devices, DWORD* id) {
    const std::wstring path = brk7::test::PathBesideTests(program);
    // The path is quoted as the first token, so a space in it does not run into the arguments.
    std::wstring commandLine = L"\"" + path + L"\"";
    if (!arguments.empty()) commandLine += L" " + arguments;
    std::vector<wchar_t> environment = EnvironmentWith(kSimulationDevicesVariable, devices);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // commandLine.data() is passed because CreateProcessW may write to the command-line buffer.
    // CREATE_UNICODE_ENVIRONMENT says the block holds wchar_t.
    if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        environment.data(), nullptr, &startup, &info)) {
        ADD_FAILURE() << "cannot start " << std::string(path.begin(), path.end()) << ": " << GetLastError();
        return nullptr;
    }
    // Only the process handle is kept; `id` is written only when the start succeeded.
    CloseHandle(info.hThread);
    *id = info.dwProcessId;
    return UniqueHandle(info.hProcess);
}

struct DialogSearch {
    DWORD processId;
    int height;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectDialog(HWND window, LPARAM context) {
    auto* const search = reinterpret_cast<DialogSearch*>(context);
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    RECT rect{};
    GetWindowRect(window, &rect);
    // Width 600 and the given height pick one of the two dialogs. A title longer than 63
    // characters is cut off by the 64-element buffer and so never matches.
    if (processId == search->processId && wcscmp(title, kDialogTitle) == 0 && IsWindowVisible(window) &&
        rect.right - rect.left == 600 && rect.bottom - rect.top == search->height) {
        search->found.push_back(window);
    }
    // TRUE keeps the enumeration going, so every matching window is collected.
    return TRUE;
}

}  // namespace

PanelProcess::PanelProcess(const wchar_t* program, const std::wstring& arguments, const std::wstring& devices)
    : m_process(Start(program, arguments, devices, &m_id)) {}

PanelProcess::~PanelProcess() {
    m_pipe.reset();
    if (m_process && WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT) {
        // A test that failed half-way: ask the instance to quit, then insist.
        if (const HWND tray = FindTrayWindow()) PostMessageW(tray, WM_COMMAND, 57665, 0);
        if (WaitForSingleObject(m_process.get(), 10000) == WAIT_TIMEOUT) {
            // After 10 s the process is forced to end with code 99. The unbounded wait makes sure
            // it is gone before its handle closes.
            TerminateProcess(m_process.get(), 99);
            WaitForSingleObject(m_process.get(), INFINITE);
        }
    }
}

DWORD PanelProcess::waitForExit(DWORD timeoutMs) {
    // STILL_ACTIVE is also the result when no process was started.
    if (!m_process || WaitForSingleObject(m_process.get(), timeoutMs) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(m_process.get(), &code);
    return code;
}

std::string PanelProcess::simulation(const std::string& command) {
    if (!m_pipe) {
        // The pipe exists only once the process has created it, so connecting is retried every 20
        // ms for up to kPanelWaitMs. Unsigned subtraction of tick counts stays right across a
        // wrap.
        const DWORD start = GetTickCount();
        for (;;) {
            HANDLE pipe = CreateFileW(kSimulationPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                      nullptr);
            if (pipe != INVALID_HANDLE_VALUE) {
                m_pipe.reset(pipe);
                break;
            }
            if (GetTickCount() - start > kPanelWaitMs) {
                ADD_FAILURE() << "no simulation pipe: " << GetLastError();
                return "";
            }
            Sleep(20);
        }
    }
    const std::string line = command + "\n";
    DWORD written = 0;
    if (!WriteFile(m_pipe.get(), line.data(), DWORD(line.size()), &written, nullptr)) {
        ADD_FAILURE() << "simulation pipe write: " << GetLastError();
        return "";
    }
    // Reads one byte at a time up to the first '\n', which is dropped. A failed or empty read ends
    // the answer with what was read so far.
    std::string answer;
    char c = 0;
    DWORD read = 0;
    while (ReadFile(m_pipe.get(), &c, 1, &read, nullptr) && read == 1 && c != '\n') answer += c;
    return answer;
}

DWORD RunPanelToEnd(const wchar_t* program, const std::wstring& arguments) {
    // If the process still runs when the wait gives up, the result is STILL_ACTIVE and the
    // destructor then ends it.
    PanelProcess second(program, arguments);
    return second.waitForExit();
}

HWND FindTrayWindow() { return FindWindowW(nullptr, kInstanceTitle); }

std::vector<HWND> FindDialogs(DWORD processId, int height) {
    DialogSearch search{processId, height, {}};
    EnumWindows(CollectDialog, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND WaitForDialog(DWORD processId, int height, DWORD timeoutMs) {
    HWND dialog = nullptr;
    Eventually(
        [&] {
            const std::vector<HWND> found = FindDialogs(processId, height);
            // Exactly one window must match; two matches count as none yet, so polling goes on.
            dialog = found.size() == 1 ? found[0] : nullptr;
            return dialog != nullptr;
        },
        timeoutMs);
    return dialog;
}

bool WaitForNoDialog(DWORD processId, int height, DWORD timeoutMs) {
    return Eventually([&] { return FindDialogs(processId, height).empty(); }, timeoutMs);
}

ListState ReadList(HWND dialog, int id) {
    ListState state;
    const HWND list = GetDlgItem(dialog, id);
    const LRESULT count = SendMessageW(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        wchar_t text[64] = {};
        const LRESULT length = SendMessageW(list, CB_GETLBTEXTLEN, WPARAM(i), 0);
        // Only texts of at most 63 characters fit the buffer with their terminator. Longer ones,
        // and CB_ERR lengths, are pushed as empty strings so the indices still line up with the
        // list's.
        if (length >= 0 && length < 64) SendMessageW(list, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(text));
        state.entries.push_back(text);
    }
    // CB_ERR (-1) when nothing is selected.
    state.selected = static_cast<int>(SendMessageW(list, CB_GETCURSEL, 0, 0));
    state.enabled = IsWindowEnabled(list) != FALSE;
    return state;
}

void ChooseEntry(HWND dialog, int id, int entry) {
    const HWND list = GetDlgItem(dialog, id);
    // CB_SETCURSEL sends no CBN_SELCHANGE, so the notification is sent to the dialog by hand.
    // SendMessageW returns only after the dialog has handled it.
    SendMessageW(list, CB_SETCURSEL, WPARAM(entry), 0);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
}

int EntryIndex(const ListState& list, const std::wstring& text) {
    for (size_t i = 0; i < list.entries.size(); ++i) {
        // The first match wins when entries repeat.
        if (list.entries[i] == text) return static_cast<int>(i);
    }
    return -1;
}

void SendDeviceChange(HWND dialog, WPARAM event) {
    DEV_BROADCAST_DEVICEINTERFACE_W notice{};
    notice.dbcc_size = sizeof(notice);
    notice.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // Only the size, the type and the class GUID are filled in; dbcc_name stays empty.
    notice.dbcc_classguid = brk7::kAudioInterfaceCategory;
    SendMessageW(dialog, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&notice));
}

bool SaveWindowScreenshot(HWND window, const std::wstring& path) {
    RECT rect{};
    if (!GetWindowRect(window, &rect)) return false;
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    const HDC screen = GetDC(nullptr);
    const HDC memory = CreateCompatibleDC(screen);
    const HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    const HGDIOBJ previous = SelectObject(memory, bitmap);
    // Copies from the screen, so anything covering the window also lands in the picture.
    const bool copied = BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY) != FALSE;
    // The bitmap is selected out of the memory DC before GDI+ wraps it.
    SelectObject(memory, previous);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    bool saved = false;
    if (copied) {
        Gdiplus::GdiplusStartupInput input;
        ULONG_PTR token = 0;
        if (Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok) {
            {
                // In its own scope so the GDI+ Bitmap is destroyed before GdiplusShutdown runs.
                Gdiplus::Bitmap image(bitmap, nullptr);
                // The PNG encoder: {557CF406-1A04-11D3-9A73-0000F81EF32E}.
                const CLSID png = {0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
                saved = image.Save(path.c_str(), &png, nullptr) == Gdiplus::Ok;
            }
            Gdiplus::GdiplusShutdown(token);
        }
    }
    // The HBITMAP is deleted whether or not the save worked.
    DeleteObject(bitmap);
    return saved;
}

}  // namespace brk7::panel::test
