// CAsioHandle: one open "\asio" file object, kept in the file object's FsContext2. It holds one
// counted reference on the device's adapter from create until close.
#pragma once

#include "kernel_platform.h"

#include "base/audio_adapter_interface.h"
#include "control/private_channel_host.h"

// Where a handle stands. Only one handle per device can be past kAsioHandleOpened at a time:
// acquiring takes the device's ASIO exclusive flag.
enum AsioHandleState : ULONG {
    kAsioHandleClosed = 0,    // after IRP_MJ_CLOSE
    kAsioHandleOpened = 1,
    kAsioHandleAcquired = 2,  // owns the ASIO exclusive flag
    kAsioHandlePrepared = 3,  // the shared FIFOs exist
    kAsioHandleRunning = 4,
};

class CAsioHandle {
public:
    // Takes over the caller's reference on `adapter`; `host` is the same object.
    CAsioHandle(IAudioAdapter* adapter, PrivateChannelHost* host)
        : m_adapter(adapter), m_host(host), m_state(kAsioHandleClosed) {}
    CAsioHandle(const CAsioHandle&) = delete;
    CAsioHandle& operator=(const CAsioHandle&) = delete;

    IAudioAdapter* AdapterInterface() const { return m_adapter; }
    PrivateChannelHost* Host() const { return m_host; }

    // Changed by create and close while they hold the channel's gate, and otherwise only under
    // the adapter's private-request mutex.
    ULONG State() const { return m_state; }
    void SetState(AsioHandleState state) { m_state = state; }

private:
    IAudioAdapter* m_adapter;  // counted reference
    PrivateChannelHost* m_host;
    ULONG m_state;             // AsioHandleState
};
