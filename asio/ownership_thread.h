// The ASIO driver's ownership thread: it holds the cross-process objects that say "an ASIO host
// uses the driver" for as long as the driver object is initialised, and runs the driver's hidden
// window.
#pragma once

#include "common/win_handles.h"

#include <system_error>
#include <thread>

namespace brk7 {

inline constexpr char kMsgUsedByAnotherHost[] = "Used by another ASIO host\n";
inline constexpr char kMsgNoResources[] = "No sufficient system resource\n";
inline constexpr wchar_t kHiddenWindowClass[] = L"BRK7ASIO";

class COwnershipThread {
public:
    COwnershipThread() = default;
    ~COwnershipThread() { stop(); }
    COwnershipThread(const COwnershipThread&) = delete;
    COwnershipThread& operator=(const COwnershipThread&) = delete;

    // Starts the thread and waits until it has its hidden window (the window procedure gets
    // `createParam` with WM_CREATE) or has given up. Returns null on success, else the driver's
    // error message; after a failure the thread has ended and released everything it took.
    // `driverMutex` must stay open until stop().
    const char* start(HANDLE driverMutex, WNDPROC windowProc, void* createParam);

    // Ends the message loop, lets the host's objects go and waits for the thread.
    void stop() noexcept;

    HWND window() const noexcept { return m_window; }

private:
    void run(HANDLE driverMutex, WNDPROC windowProc, void* createParam);

    UniqueHandle m_windowReady;  // manual reset, set once m_window/m_error are published
    HWND m_window = nullptr;
    const char* m_error = nullptr;
    std::thread m_thread;
};

}  // namespace brk7
