/*
 * Runs a dedicated thread that holds the cross-process objects marking the driver as in use, and
 * that owns the driver's hidden window. start() launches run() and blocks on a manual-reset event
 * until run() has published either m_window or m_error. run() takes the named ownership mutex and
 * the host-activity mutex, sets the host-active event and creates the window, then pumps messages
 * until stop() posts WM_QUIT. The scoped helpers below undo these steps in reverse order as run()
 * returns. A mutex must be released by the thread that owns it, so every release happens on this
 * thread.
 */
#include "ownership_thread.h"

#include "common/mutex_lock.h"
#include "common/named_objects.h"

namespace brk7 {
namespace {

// Finds the module that contains this code from the address of this function; the
// unchanged-refcount flag means nothing has to be freed afterwards.
HINSTANCE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}

// A mutex this thread may hold; released (by this thread) only if it was acquired.
class HeldMutex {
public:
    HeldMutex() = default;
    // A handle adopted with held false is never released here, because this thread does not own
    // that mutex.
    ~HeldMutex() {
        if (m_held) {
            ReleaseMutex(m_mutex.get());
        }
    }
    HeldMutex(const HeldMutex&) = delete;
    HeldMutex& operator=(const HeldMutex&) = delete;

    // `held` must say whether the calling thread owns the mutex, since the destructor releases it
    // on whichever thread destroys this object.
    void adopt(UniqueHandle mutex, bool held) {
        m_mutex = std::move(mutex);
        m_held = held;
    }
    HANDLE get() const { return m_mutex.get(); }

private:
    UniqueHandle m_mutex;
    bool m_held = false;
};

// Set under the driver mutex while the host holds the driver; reset under it when it lets go.
class HostActiveEvent {
public:
    // Both the set and the reset happen under the driver mutex, so each change is ordered against
    // anything else done while holding that mutex.
    HostActiveEvent(UniqueHandle event, HANDLE driverMutex) : m_event(std::move(event)), m_driverMutex(driverMutex) {
        const MutexLock lock(m_driverMutex);
        SetEvent(m_event.get());
    }
    ~HostActiveEvent() {
        const MutexLock lock(m_driverMutex);
        ResetEvent(m_event.get());
    }
    HostActiveEvent(const HostActiveEvent&) = delete;
    HostActiveEvent& operator=(const HostActiveEvent&) = delete;

private:
    UniqueHandle m_event;
    HANDLE m_driverMutex;
};

class HiddenWindow {
public:
    HiddenWindow(WNDPROC windowProc, void* createParam) : m_instance(ThisModule()) {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = windowProc;
        windowClass.hInstance = m_instance;
        windowClass.lpszClassName = kHiddenWindowClass;
        // If registration fails, no window is made and get() stays null, which run() reports as
        // missing resources.
        m_registered = RegisterClassW(&windowClass) != 0;
        if (m_registered) {
            // Top level, never shown: power broadcasts reach top-level windows only.
            m_window = CreateWindowExW(0, kHiddenWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                       m_instance, createParam);
        }
    }
    // The window is destroyed first, because a class cannot be unregistered while windows of that
    // class still exist.
    ~HiddenWindow() {
        if (m_window != nullptr) {
            DestroyWindow(m_window);
        }
        if (m_registered) {
            UnregisterClassW(kHiddenWindowClass, m_instance);
        }
    }
    HiddenWindow(const HiddenWindow&) = delete;
    HiddenWindow& operator=(const HiddenWindow&) = delete;

    HWND get() const { return m_window; }

private:
    HINSTANCE m_instance;
    bool m_registered = false;
    HWND m_window = nullptr;
};

}  // namespace

const char* COwnershipThread::start(HANDLE driverMutex, WNDPROC windowProc, void* createParam) {
    // A joinable thread means an earlier start() succeeded and stop() has not been called yet.
    if (m_thread.joinable()) {
        return kMsgNoResources;  // one thread per driver object
    }
    // Both fields are reset before launch, so a run that gives up without naming a reason reads as
    // no window with no resources.
    m_window = nullptr;
    m_error = kMsgNoResources;
    m_windowReady.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_windowReady) {
        return kMsgNoResources;
    }
    try {
        m_thread = std::thread(&COwnershipThread::run, this, driverMutex, windowProc, createParam);
    } catch (const std::system_error&) {
        return kMsgNoResources;
    }
    // run() sets this event on every path, so the wait always ends, and m_window or m_error is
    // written before it is set.
    WaitForSingleObject(m_windowReady.get(), INFINITE);
    if (m_window == nullptr) {
        // Joining makes sure run() has returned and its destructors have let everything go before
        // the error is reported.
        m_thread.join();
        return m_error;
    }
    return nullptr;
}

void COwnershipThread::stop() noexcept {
    if (!m_thread.joinable()) {
        return;
    }
    if (m_window != nullptr) {
        // WM_QUIT makes GetMessageW return 0, which ends run()'s loop; its destructors then free
        // the window, the event and both mutexes.
        PostMessageW(m_window, WM_QUIT, 0, 0);
    }
    m_thread.join();
    m_window = nullptr;
    m_windowReady.reset();
}

void COwnershipThread::run(HANDLE driverMutex, WNDPROC windowProc, void* createParam) {
    // Declared in the order of taking; destroyed in reverse, which is the order of letting go.
    HeldMutex ownership;
    HeldMutex hostActivity;
    {
        // Cleared so that the check below reads only what CreateMutexW left.
        SetLastError(ERROR_SUCCESS);
        UniqueHandle mutex(CreateMutexW(nullptr, TRUE, kOwnershipMutexName));
        const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
        // A failed create is reported the same way as a mutex that already exists.
        if (!mutex || existed) {
            // An existing mutex was only opened, not taken: another host holds the driver.
            m_error = kMsgUsedByAnotherHost;
            SetEvent(m_windowReady.get());
            return;
        }
        ownership.adopt(std::move(mutex), true);
    }
    // Created without initial ownership; the wait can block until another holder lets go, and
    // WAIT_ABANDONED still hands ownership to this thread.
    UniqueHandle activity(CreateMutexW(nullptr, FALSE, kHostActivityMutexName));
    if (activity) {
        const DWORD wait = WaitForSingleObject(activity.get(), INFINITE);
        const bool held = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
        hostActivity.adopt(std::move(activity), held);
        UniqueHandle activeEvent(CreateEventW(nullptr, TRUE, FALSE, kHostActiveEventName));
        // Without the mutex or the event, execution falls through to the no-resources report.
        if (held && activeEvent) {
            const HostActiveEvent hostActive(std::move(activeEvent), driverMutex);
            // Declared after hostActive, so at scope exit the window is destroyed before the event
            // is reset.
            const HiddenWindow window(windowProc, createParam);
            if (window.get() != nullptr) {
                // Published before the event is set, so start() reads it only after its wait.
                m_window = window.get();
                SetEvent(m_windowReady.get());
                MSG message;
                // GetMessageW returns -1 on error and 0 on WM_QUIT, so this loop ends on either.
                while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                    TranslateMessage(&message);
                    DispatchMessageW(&message);
                }
                return;
            }
        }
    }
    // Reached when the activity mutex could not be created or waited for, the event could not be
    // made, or the window failed.
    m_error = kMsgNoResources;
    SetEvent(m_windowReady.get());
}

}  // namespace brk7
