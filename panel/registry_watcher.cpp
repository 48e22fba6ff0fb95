/*
 * Watches one registry key and its whole subtree from a pool of threads. Each thread opens the
 * key, arms its own change notification and calls the virtual onChange() after every change it
 * sees. start() builds the pool and stop() tears it down. They share only m_stopEvent, a
 * manual-reset event that every thread waits on besides its own change event, so one SetEvent
 * releases them all. CountLogicalProcessors adds up the processor-mask bits of each core entry the
 * system reports.
 */
#include "registry_watcher.h"

#include <algorithm>
#include <memory>

namespace brk7::panel {

namespace {
constexpr unsigned kMaxThreads = 16;
// Closing the key signals a pending notification's event (on Windows and on Wine); the wait for it
// is bounded all the same, so that a stop can never hang there.
constexpr DWORD kCloseSignalWaitMs = 500;
}  // namespace

CRegKeyWatcher::CRegKeyWatcher(HKEY root, const wchar_t* subkey, unsigned threadCount)
    : m_root(root), m_subkey(subkey), m_threadCount(std::clamp(threadCount, 1u, kMaxThreads)) {}

CRegKeyWatcher::~CRegKeyWatcher() { stop(); }

bool CRegKeyWatcher::start() noexcept {
    // Ends any earlier pool first, so no old thread is left waiting on an event that is about to
    // be replaced.
    stop();
    // Manual reset: once set it stays signalled, so every thread's wait sees it, not only the
    // first to wake.
    m_stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_stopEvent) return false;
    std::vector<UniqueHandle> threads;
    try {
        threads.reserve(m_threadCount + 1);
    } catch (...) {
        return false;
    }
    for (unsigned i = 0; i < m_threadCount + 1; ++i) {
        UniqueHandle thread(CreateThread(nullptr, 0, ThreadMain, this, CREATE_SUSPENDED, nullptr));
        if (!thread) {
            // The threads made so far have run no code at all: end them where they stand.
            for (UniqueHandle& made : threads) TerminateThread(made.get(), 1);
            m_stopEvent.reset();
            return false;
        }
        threads.push_back(std::move(thread));
    }
    for (UniqueHandle& thread : threads) ResumeThread(thread.get());
    m_threads = std::move(threads);
    return true;
}

void CRegKeyWatcher::stop() noexcept {
    if (m_stopEvent) SetEvent(m_stopEvent.get());
    // INFINITE: stop() returns only after every thread has left watch(), so no onChange() call is
    // still running afterwards.
    for (UniqueHandle& thread : m_threads) WaitForSingleObject(thread.get(), INFINITE);
    m_threads.clear();
    m_stopEvent.reset();
}

DWORD WINAPI CRegKeyWatcher::ThreadMain(void* self) {
    static_cast<CRegKeyWatcher*>(self)->watch();
    return 0;
}

void CRegKeyWatcher::watch() noexcept {
    const UniqueHandle changed(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!changed) return;
    HKEY rawKey = nullptr;
    if (RegOpenKeyExW(m_root, m_subkey.c_str(), 0, KEY_NOTIFY | KEY_WOW64_64KEY, &rawKey) != ERROR_SUCCESS) return;
    UniqueRegKey key(rawKey);
    constexpr DWORD kFilter =
        REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
    for (;;) {
        // A registration fires once, so it is armed again on each pass. The two TRUEs watch the
        // subtree and make the call signal `changed` instead of blocking.
        if (RegNotifyChangeKeyValue(key.get(), TRUE, kFilter, changed.get(), TRUE) != ERROR_SUCCESS) return;
        const HANDLE waits[] = {m_stopEvent.get(), changed.get()};
        // When both handles are signalled the lower index is reported, so a stop wins over a
        // pending change.
        switch (WaitForMultipleObjects(2, waits, FALSE, INFINITE)) {
        case WAIT_OBJECT_0 + 1:
            onChange();
            break;
        case WAIT_OBJECT_0:
            // The key is closed while `changed` still exists, so the registration made on it ends
            // before the event is closed at scope exit.
            key.reset();
            WaitForSingleObject(changed.get(), kCloseSignalWaitMs);
            return;
        default:
            return;
        }
    }
}

// Stops the threads while this is still a CRegistryNotify; the base destructor's stop() would run
// only after the onChange() override is gone.
CRegistryNotify::~CRegistryNotify() { stop(); }

void CRegistryNotify::onChange() noexcept {
    // Posted, not sent, so the watcher thread never waits for the window's thread. With no window
    // set, the change is dropped.
    if (m_window != nullptr) PostMessageW(m_window, WM_APP, 0, 0);
}

unsigned CountLogicalProcessors() noexcept {
    using GetInformation = BOOL(WINAPI*)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD);
    const auto get = reinterpret_cast<GetInformation>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetLogicalProcessorInformation")));
    if (get == nullptr) return 0;
    DWORD bytes = 0;
    // The first call, with no buffer, must fail with ERROR_INSUFFICIENT_BUFFER and report the size
    // needed in `bytes`.
    if (get(nullptr, &bytes) || GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return 0;
    const size_t count = bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
    std::unique_ptr<SYSTEM_LOGICAL_PROCESSOR_INFORMATION[]> entries(
        new (std::nothrow) SYSTEM_LOGICAL_PROCESSOR_INFORMATION[count]);
    if (!entries || !get(entries.get(), &bytes)) return 0;
    unsigned processors = 0;
    // Uses `bytes` as the second call left it. Example: two core entries with masks 0x3 and 0xC
    // count 2 + 2 = 4.
    for (size_t i = 0; i < bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION); ++i) {
        if (entries[i].Relationship == RelationProcessorCore) {
            processors += static_cast<unsigned>(__builtin_popcountll(entries[i].ProcessorMask));
        }
    }
    return processors;
}

}  // namespace brk7::panel
