/*
 * Counts users under a spin lock. Acquire enters only while the gate is open and clears the idle
 * event. Release sets that event when the last user leaves. CloseAndWait refuses new entries, then
 * waits for the event. Reopen admits users again.
 */
#include "rundown_gate.h"

void RundownGate::Initialize(bool open) {
    KeInitializeSpinLock(&m_lock);
    // The event starts signalled, so CloseAndWait returns at once when no one has entered.
    KeInitializeEvent(&m_idle, NotificationEvent, TRUE);
    m_users = 0;
    m_closed = open ? 0 : 1;
}

bool RundownGate::Acquire() {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_lock, &oldIrql);
    const bool entered = m_closed == 0;
    if (entered) {
        ++m_users;
        KeClearEvent(&m_idle);
    }
    KeReleaseSpinLock(&m_lock, oldIrql);
    return entered;
}

void RundownGate::Release() {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_lock, &oldIrql);
    if (--m_users == 0) KeSetEvent(&m_idle, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_lock, oldIrql);
}

void RundownGate::CloseAndWait() {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_lock, &oldIrql);
    m_closed = 1;
    KeReleaseSpinLock(&m_lock, oldIrql);
    // The wait comes after the lock is released, because waiting at DISPATCH_LEVEL is not allowed.
    KeWaitForSingleObject(&m_idle, Executive, KernelMode, FALSE, nullptr);
}

void RundownGate::Reopen() {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_lock, &oldIrql);
    m_closed = 0;
    KeReleaseSpinLock(&m_lock, oldIrql);
}
