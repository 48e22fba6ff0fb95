// What the streaming engine needs of the device it runs on, implemented by the adapter: the
// device's removal, the format decisions that belong to the adapter's device-wide state, and
// the engine mutex that guards that state.
#pragma once

#include "kernel_platform.h"

struct IWaveMiniportControl;

class StreamingEngineHost {
public:
    // The device is leaving: every start answers STATUS_DELETE_PENDING.
    virtual bool IsRemoved() = 0;
    // A transfer saw the device leave the bus. DISPATCH_LEVEL.
    virtual void MarkDeviceGone() = 0;
    // Engine mutex held, PASSIVE_LEVEL: selects the direction's alternate setting for the format
    // the device streams now and reports it to the engine (SetActiveFormat).
    virtual NTSTATUS SelectFormat(ULONG direction) = 0;
    // Engine mutex held, PASSIVE_LEVEL: the direction's zero-bandwidth setting.
    virtual void CloseUsbStream(ULONG direction) = 0;
    virtual void LockEngine() = 0;
    virtual void UnlockEngine() = 0;
    // The host controller needs the longer, refilled-ahead playback pipeline. Fixed from start.
    virtual bool UsesAmdWorkaround() const = 0;
    // The miniport with a reference, or null when none is attached. <= DISPATCH_LEVEL.
    virtual IWaveMiniportControl* ReferenceMiniport() = 0;
    // A restart rebuilt a stream the ASIO client follows (its clients' threads, PASSIVE_LEVEL).
    virtual void AsioStreamRestarted() = 0;

protected:
    ~StreamingEngineHost() = default;
};
