#include "mutex_lock.h"

namespace brk7 {

MutexLock::MutexLock(HANDLE mutex) noexcept : m_mutex(mutex), m_owned(false) {
    if (mutex != nullptr) {
        const DWORD result = WaitForSingleObject(mutex, INFINITE);
        m_owned = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    }
}

MutexLock::~MutexLock() {
    if (m_owned) {
        ReleaseMutex(m_mutex);
    }
}

}  // namespace brk7
