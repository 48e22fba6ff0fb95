/*
 * Acquires a mutex in the constructor and releases it in the destructor only if the wait actually
 * gave ownership.
 */
#include "mutex_lock.h"

namespace brk7 {

MutexLock::MutexLock(HANDLE mutex) noexcept : m_mutex(mutex), m_owned(false) {
    if (mutex != nullptr) {
        const DWORD result = WaitForSingleObject(mutex, INFINITE);
        // A null handle or a failed wait leaves the lock unowned, and the destructor then releases
        // nothing.
        m_owned = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    }
}

MutexLock::MutexLock(HANDLE mutex, HANDLE unless) noexcept : m_mutex(mutex), m_owned(false) {
    if (mutex != nullptr && unless != nullptr) {
        const HANDLE waits[2] = {unless, mutex};
        const DWORD result = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        // The mutex is waits[1], hence the +1 offsets. Index 0, the event, means not owned.
        m_owned = result == WAIT_OBJECT_0 + 1 || result == WAIT_ABANDONED_0 + 1;
    }
}

MutexLock::~MutexLock() {
    if (m_owned) {
        ReleaseMutex(m_mutex);
    }
}

}  // namespace brk7
