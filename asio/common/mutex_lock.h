// Scoped ownership of a Win32 mutex, local or named.
#pragma once

#include <windows.h>

namespace brk7 {

// Waits without a time limit. An abandoned mutex (its last owner ended while holding it) counts as
// owned: the data it guards is still the shared settings, which every writer leaves consistent.
// Releases only what it acquired.
class MutexLock {
public:
    explicit MutexLock(HANDLE mutex) noexcept;
    // Waits for the mutex or for the event `unless`, whichever is signalled first (the event wins
    // when both are): for a thread that someone holding the mutex may be waiting for, and who
    // sets `unless` before that wait. owns() is false when the event came first.
    MutexLock(HANDLE mutex, HANDLE unless) noexcept;
    ~MutexLock();
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    bool owns() const noexcept { return m_owned; }

private:
    HANDLE m_mutex;
    bool m_owned;
};

}  // namespace brk7
