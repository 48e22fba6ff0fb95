// Holds a spin lock for a scope: acquired (raising to DISPATCH_LEVEL) at construction, released
// (back to the caller's IRQL) at the end of the scope.
#pragma once

#include "kernel_platform.h"

class SpinLockGuard {
public:
    explicit SpinLockGuard(PKSPIN_LOCK lock) : m_lock(lock) { KeAcquireSpinLock(m_lock, &m_irql); }
    ~SpinLockGuard() { KeReleaseSpinLock(m_lock, m_irql); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    PKSPIN_LOCK m_lock;
    KIRQL m_irql;
};
