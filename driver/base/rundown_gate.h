// A gate that one side closes while other threads are inside it: Acquire fails once the gate is
// closed, and CloseAndWait returns only after the last user released it. It guards objects
// torn down under callers' feet (the private control channel, the miniport's stream pointers).
#pragma once

#include "kernel_platform.h"

class RundownGate {
public:
    // Count 0, idle event signalled, closed unless `open`. Any IRQL <= DISPATCH_LEVEL.
    void Initialize(bool open);
    // False when the gate is closed; otherwise one more user. IRQL <= DISPATCH_LEVEL.
    bool Acquire();
    // One user less; the idle event is signalled when the last one leaves. IRQL <= DISPATCH_LEVEL.
    void Release();
    // Closes the gate, then waits without time-out until no user is inside. PASSIVE_LEVEL.
    void CloseAndWait();
    // Lets users in again. IRQL <= DISPATCH_LEVEL.
    void Reopen();

private:
    KSPIN_LOCK m_lock;  // guards m_users and m_closed and orders them with m_idle
    KEVENT m_idle;      // notification event, signalled while m_users is 0
    LONG m_users;
    LONG m_closed;
};
