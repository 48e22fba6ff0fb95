// What the private channel needs of the device it serves, implemented by the adapter: the
// channel's gate and request mutex, the ASIO ownership flags, the device facts its queries
// report, the pipe users that a driver-wide format change must not run under, and the engine and
// FIFO pair that ASIO streaming runs on.
#pragma once

#include "kernel_platform.h"

#include "audio/usb_audio_client.h"
#include "base/rundown_gate.h"
#include "control/asio_fifo_pair.h"
#include "engine/streaming_engine.h"
#include "usb/usb_string.h"

class PrivateChannelHost {
public:
    // An entry of CDriverSettings::m_adapters and the host it names.
    struct SettingsLink {
        LIST_ENTRY entry;  // self-linked while the host is not on the list
        PrivateChannelHost* host;
    };
    static PrivateChannelHost* FromSettingsLink(PLIST_ENTRY link) {
        return CONTAINING_RECORD(link, SettingsLink, entry)->host;
    }

    // Opened by the adapter's Init; the private channel's handles enter it.
    virtual RundownGate& PrivateChannelGate() = 0;
    // Serialises the private channel's requests on this device. PASSIVE_LEVEL.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    virtual void LockPrivateRequests() = 0;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    virtual void UnlockPrivateRequests() = 0;
    // Removal or surprise removal was seen. Stable under the private-request mutex.
    virtual bool IsUnplugged() const = 0;

    // One ASIO client at a time: true when this call took the device.
    virtual bool TryTakeAsioExclusive() = 0;
    virtual void GiveBackAsioExclusive() = 0;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    virtual void SetAsioClientPresent(bool present) = 0;

    virtual CUSBAudioCL& UsbAudio() = 0;
    // The raw serial-number string descriptor; empty when the device has none.
    virtual const CUSBString& SerialNumber() const = 0;
    virtual bool IsDsdCapable() const = 0;
    // For a device without a fixed rate: the rate the next stream start selects
    // (STATUS_INVALID_PARAMETER when the device lacks it). PASSIVE_LEVEL.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    virtual NTSTATUS SetPendingSampleRate(ULONG rate) = 0;
    // For a device without a fixed rate: the rate the next stream start selects; 0 for none.
    // PASSIVE_LEVEL.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    virtual ULONG PendingSampleRate() = 0;

    // The device's streaming engine, and the ASIO client's FIFO pair that streams through it.
    virtual CStreamingEngine& Engine() = 0;
    virtual AsioFifoPair& AsioFifos() = 0;

    // The pipe-user mutex keeps the stream reservations unchanged while the caller acts.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    virtual void LockPipeUsers() = 0;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    virtual void UnlockPipeUsers() = 0;
    // A DSD holder, a capture or playback user, or an ASIO client. Requires LockPipeUsers.
    virtual bool HasPipeUsersLocked() const = 0;
    // Takes the driver-wide "WaveFormat" into effect at the current rate. PASSIVE_LEVEL.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    virtual void ApplyWaveFormat(ULONG waveFormat) = 0;

protected:
    ~PrivateChannelHost() = default;
};
