// CAudioAdapter: the per-device object that start-device creates. It owns the device's USB
// audio function, reads the per-device settings, settles the sample rate, reserves the stream
// directions, answers the framework's power calls and is the only way the miniport, its streams
// and the private channel reach the device.
//
// Faces, in order: IAudioAdapter, IAdapterPowerManagement, IDsdModeControl (handed out only by
// DSD-capable devices) and the non-delegating IUnknown that holds the reference count.
//
// Lock order (outermost first): the private-request mutex, the rate-change mutex, the
// CDriverSettings mutex, the pipe-user mutex, the engine mutex, the miniport spin lock. A device
// extension's mutex comes before the CDriverSettings mutex (removal takes the adapter off the
// settings list while the extension names it).
#pragma once

#include "kernel_platform.h"

#include "audio/usb_audio_client.h"
#include "base/audio_adapter_interface.h"
#include "base/non_delegating_unknown.h"
#include "base/rundown_gate.h"
#include "control/private_channel_host.h"
#include "engine/streaming_engine.h"
#include "engine/streaming_engine_host.h"
#include "usb/usb_string.h"

// Creates an adapter with one reference on the interface handed out; `outerUnknown` null makes
// the adapter its own outer IUnknown. STATUS_INSUFFICIENT_RESOURCES without memory.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS CreateAudioAdapter(PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType);

class CAudioAdapter final : public IAudioAdapter,
                            public IAdapterPowerManagement,
                            public IDsdModeControl,
                            public PrivateChannelHost,
                            private StreamingEngineHost {
public:
    // ---- IUnknown, forwarded to the outer IUnknown ----
    STDMETHODIMP QueryInterface(REFIID interfaceId, PVOID* object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // ---- IAudioAdapter ----
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT physicalDeviceObject, PDEVICE_OBJECT functionalDeviceObject) override;
    STDMETHODIMP_(NTSTATUS) AcquirePipes(BOOLEAN capture, BOOLEAN playback, BOOLEAN dsd) override;
    STDMETHODIMP_(void) ReleasePipes(BOOLEAN capture, BOOLEAN playback) override;
    STDMETHODIMP_(NTSTATUS) SetMiniport(IWaveMiniportControl* miniport) override;
    STDMETHODIMP_(void) ClearMiniport(IWaveMiniportControl* miniport) override;
    STDMETHODIMP_(NTSTATUS) OpenPipe(ULONG direction, USHORT formatTag, ULONG channels, ULONG bitsPerSample,
                                     ULONG sampleRate) override;
    STDMETHODIMP_(NTSTATUS) ClosePipe(ULONG direction) override;
    STDMETHODIMP_(NTSTATUS) QueuePlaybackRequest(PVOID buffer, ULONG length) override;
    STDMETHODIMP_(NTSTATUS) QueueCaptureRequest(PVOID buffer, ULONG length) override;
    STDMETHODIMP_(void) FlushPlaybackRequests() override;
    STDMETHODIMP_(void) FlushCaptureRequests() override;
    STDMETHODIMP_(void) NotifyRemoval() override;
    STDMETHODIMP_(NTSTATUS) HandleAudioNodeProperty(PPCPROPERTY_REQUEST request) override;
    STDMETHODIMP_(NTSTATUS) HandleJackProperty(PPCPROPERTY_REQUEST request) override;
    STDMETHODIMP_(NTSTATUS) GetProcessingModes(ULONG pin, GUID* modes, PULONG count) override;
    STDMETHODIMP_(NTSTATUS) GetSampleRate(PULONG rate) override;
    STDMETHODIMP_(NTSTATUS) SetSampleRate(ULONG rate) override;
    STDMETHODIMP_(NTSTATUS) GetRateRange(PULONG minimum, PULONG maximum) override;
    STDMETHODIMP_(NTSTATUS) ClampRateRange(ULONG direction, PULONG minimum, PULONG maximum) override;
    STDMETHODIMP_(NTSTATUS) BuildFilterDescriptor(FilterDescriptorRecord* descriptor) override;
    STDMETHODIMP_(void) FreeFilterDescriptor(FilterDescriptorRecord* descriptor) override;
    STDMETHODIMP_(NTSTATUS) StartStream(ULONG direction, ULONG bufferBytes) override;
    STDMETHODIMP_(NTSTATUS) StopStream(ULONG direction) override;

    // ---- IAdapterPowerManagement ----
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE newState) override;
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE newStateQuery) override;
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

    // ---- IDsdModeControl ----
    STDMETHODIMP_(NTSTATUS) SetDsdMode(USHORT mode) override;
    STDMETHODIMP_(BOOLEAN) IsDsdSupported() override;

    // ---- The driver's own access, for the private channel and the streaming engine ----

    // The object behind the interface (the adapter is its only implementation); null for null.
    static CAudioAdapter* FromInterface(IAudioAdapter* adapter);
    // The adapter of an entry of CDriverSettings::m_adapters.
    static CAudioAdapter* FromSettingsLink(PLIST_ENTRY link);

    // Opened by Init; the private channel's handles enter it.
    RundownGate& PrivateChannelGate() override { return m_privateChannelGate; }
    // Serialises the private channel's requests on this device. PASSIVE_LEVEL.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void LockPrivateRequests() override;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void UnlockPrivateRequests() override;
    // One ASIO client at a time: true when this call took the device.
    bool TryTakeAsioExclusive() override;
    void GiveBackAsioExclusive() override;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void SetAsioClientPresent(bool present) override;

    CUSBAudioCL& UsbAudio() override { return m_usbAudio; }
    // The device's streaming engine; its clients are started through it.
    CStreamingEngine& Engine() override { return m_engine; }
    // The ASIO client's shared FIFOs, which stream through the engine.
    AsioFifoPair& AsioFifos() override { return m_asioFifos; }
    // The raw serial-number string descriptor read at Init; empty when the device has none.
    const CUSBString& SerialNumber() const override { return m_serialNumber; }
    // For a device without a fixed rate: the rate the next stream start selects. The rate's
    // validation status (STATUS_INVALID_PARAMETER when the device lacks it) is returned.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SetPendingSampleRate(ULONG rate) override;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    ULONG PendingSampleRate() override;
    bool IsDsdCapable() const override { return m_dsdCapable != 0; }
    // Output-only: a playback path and no capture path.
    bool IsOutputOnly() const { return m_outputOnly != FALSE; }
    // The host controller needs the longer playback transfers (param1 2, param2 3).
    bool UsesAmdWorkaround() const override { return m_amdWorkaround != FALSE; }
    // 1 = D0 .. 4 = D3.
    ULONG PowerState() const { return m_powerState; }
    // The removed event is set (NotifyRemoval ran).
    bool IsRemoved() override;
    // Removal or surprise removal (not a query-remove, which may be cancelled): from here on
    // the private channel refuses every request that would change the device's state. Waits
    // for a private request in progress to end. PASSIVE_LEVEL.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void NotifyUnplugged();
    // NotifyUnplugged ran. Stable under the private-request mutex.
    bool IsUnplugged() const override { return m_unplugged != 0; }

    // The pipe-user mutex, for callers that must keep the reservations unchanged while they
    // act (the private channel's format change).
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void LockPipeUsers() override;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void UnlockPipeUsers() override;
    // A DSD holder, a capture or playback user, or an ASIO client. Requires LockPipeUsers.
    bool HasPipeUsersLocked() const override;

    // Takes the driver-wide "WaveFormat" and programs the clock again at the current rate
    // (errors are traced). PASSIVE_LEVEL.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void ApplyWaveFormat(ULONG waveFormat) override;

private:
    friend NTSTATUS CreateAudioAdapter(PUNKNOWN*, PUNKNOWN, POOL_TYPE);
    friend class NonDelegatingUnknown<CAudioAdapter>;

    explicit CAudioAdapter(PUNKNOWN outerUnknown);
    // The last release: takes the adapter off the settings list and out of the device
    // extension, then frees what Init obtained.
    ~CAudioAdapter();
    CAudioAdapter(const CAudioAdapter&) = delete;
    CAudioAdapter& operator=(const CAudioAdapter&) = delete;

    NTSTATUS NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object);

    // device_settings.cpp: the per-device registry values and what they decide, in Init order.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void EvaluateControllerWorkaround();
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void DetermineDsdCapability();
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void ReadDumpCaptureFlag();
    // The output-only flag and the driver-wide transfer pipeline sizes (the workaround's pair,
    // then the Performance key).
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void SettleDirectionsAndPerformance();
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SettleSampleRate();

    // audio_adapter_pipes.cpp
    // Release 1.0 always runs both directions from one clock; release 2.0 when the terminals
    // of both streams name the same clock entity.
    bool StreamsShareClock() const;
    // A rate stays fixed across stream starts: false only for output-only devices whose
    // playback has its own clock, whose rate the streams choose.
    bool HasFixedRate() const { return StreamsShareClock() || !IsOutputOnly(); }
    // Takes the miniport with a reference; null when none is attached.
    IWaveMiniportControl* ReferenceMiniport() override;
    // SetSampleRate's work, under the rate-change mutex.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ChangeSampleRate(ULONG rate);
    // The communication type of one of the current filter's pins; false when the filter (or
    // the miniport) lacks the pin.
    bool FindPinCommunication(ULONG pin, KSPIN_COMMUNICATION* communication);

    // audio_adapter_engine.cpp: what the streaming engine asks of the device.
    void MarkDeviceGone() override;
    // The format the direction streams now: the global sample type ("WaveFormat", or integer in
    // DSD mode) at the pending or current rate with the most channels and the widest
    // container the device offers. Requires the engine mutex.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SelectFormat(ULONG direction) override;
    void AsioStreamRestarted() override { m_asioFifos.MarkStreamRestarted(); }
    // Returns the direction's streaming interface to its zero-bandwidth setting unless it is
    // there already. Requires the engine mutex.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void CloseUsbStream(ULONG direction) override;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void LockEngine() override;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void UnlockEngine() override;
    // OpenPipe and ClosePipe with the engine mutex held.
    NTSTATUS OpenPipeLocked(ULONG direction, USHORT formatTag, ULONG channels, ULONG bitsPerSample, ULONG sampleRate);
    void ClosePipeLocked(ULONG direction);

    NonDelegatingUnknown<CAudioAdapter> m_unknown;  // the fourth face
    PUNKNOWN m_outerUnknown;

    PDEVICE_OBJECT m_physicalDevice;
    PDEVICE_OBJECT m_functionalDevice;
    HANDLE m_hardwareKey;  // the device's hardware key, open from Init to destruction
    CUSBAudioCL m_usbAudio;

    KSPIN_LOCK m_miniportLock;        // guards m_miniport
    IWaveMiniportControl* m_miniport;  // not counted: the miniport leaves before it goes
    ULONG m_powerState;
    KEVENT m_removedEvent;             // notification; set by NotifyRemoval
    BOOLEAN m_amdWorkaround;
    CUSBString m_serialNumber;

    KMUTEX m_engineMutex;  // guards the rates, the WaveFormat copy, the engine's run counts, the ASIO flag
    ULONG m_currentSampleRate;  // Hz; 0 = no fixed rate
    ULONG m_pendingSampleRate;  // Hz; accepted without a clock change, 0 = none
    ULONG m_waveFormat;         // copy of the driver-wide "WaveFormat"
    LONG volatile m_asioClientPresent;

    BOOLEAN m_outputOnly;
    LONG m_dsdCapable;
    USHORT m_dsdMode;  // the mode the streaming engine last set successfully

    KMUTEX m_pipeUserMutex;  // guards the three reservation fields below
    LONG m_captureUsers;
    LONG m_playbackUsers;
    LONG m_dsdHolder;

    LONG volatile m_asioExclusive;  // changed only by compare-exchange
    LONG volatile m_unplugged;      // written under the private-request mutex; never cleared
    RundownGate m_privateChannelGate;
    KMUTEX m_privateRequestMutex;
    KMUTEX m_rateChangeMutex;  // one sample-rate change at a time, from check to registration

    SettingsLink m_settingsLink;  // guarded by the CDriverSettings mutex
    CStreamingEngine m_engine;    // initialised by Init, after the USB audio function
    AsioFifoPair m_asioFifos;     // the private-request mutex's; empty unless a handle prepared
};
