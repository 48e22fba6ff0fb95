// CWaveRTMiniport: the WaveRT miniport of the device's wave subdevice, at filter level. The port
// gets the filter description the adapter builds from it; format negotiation goes to the data
// range intersection; the streaming engine reaches the streams through the IWaveMiniportControl
// methods, and the streams reach the engine through the miniport's engine link.
//
// Faces, in order: IWaveMiniportControl (IMiniportWaveRT and the driver's methods), IPowerNotify,
// IMiniportAudioSignalProcessing, and the non-delegating IUnknown that holds the reference count.
//
// At most one stream per direction. Its pointer is published behind the direction's stream
// gate, which is open exactly while the pointer is set: engine calls enter the gate, and the
// side that takes a stream away closes the gate and waits for them to leave first.
//
// IRQL: the IMiniportWaveRT methods, NewStream and DetachEngine run at PASSIVE_LEVEL and may
// take the link mutex; the engine-side methods run at up to DISPATCH_LEVEL and take only the
// gates. Lock order: a stream gate before the stream's own gates; the link mutex is never held
// while a gate is waited for.
#pragma once

#include "kernel_platform.h"

#include "audio/filter_descriptor.h"
#include "base/non_delegating_unknown.h"
#include "base/rundown_gate.h"
#include "wave/engine_link.h"
#include "wave/wave_miniport_factory.h"

struct IAudioAdapter;
class CWaveRTStream;

class CWaveRTMiniport final : public IWaveMiniportControl,
                              public IPowerNotify,
                              public IMiniportAudioSignalProcessing {
public:
    // ---- IUnknown, forwarded to the outer IUnknown ----
    STDMETHODIMP QueryInterface(REFIID interfaceId, PVOID* object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // ---- IMiniport, IMiniportWaveRT ----
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange, PKSDATARANGE matchingDataRange,
                                                  ULONG outputBufferLength, PVOID resultantFormat,
                                                  PULONG resultantFormatLength) override;
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVERT port) override;
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM portStream, ULONG pin,
                                      BOOLEAN capture, PKSDATAFORMAT dataFormat) override;
    STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION deviceDescription) override;

    // ---- IWaveMiniportControl ----
    STDMETHODIMP_(void) FillSilence(UCHAR direction, PVOID buffer, ULONG bytes) override;
    STDMETHODIMP_(void) AdvancePosition(UCHAR direction, ULONG bytes) override;
    STDMETHODIMP_(BOOLEAN) BeginStreamAccess(UCHAR direction) override;
    STDMETHODIMP_(void) EndStreamAccess(UCHAR direction) override;
    STDMETHODIMP_(void) DetachEngine() override;
    STDMETHODIMP_(void) TransferBytes(UCHAR direction, ULONG bytes) override;
    STDMETHODIMP_(NTSTATUS) DropRegistration(PDEVICE_OBJECT deviceObject) override;
    STDMETHODIMP_(NTSTATUS) GetStreamPosition(UCHAR direction, PKSAUDIO_POSITION position) override;

    // ---- IPowerNotify ----
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE powerState) override;

    // ---- IMiniportAudioSignalProcessing ----
    STDMETHODIMP_(NTSTATUS) GetModes(ULONG pin, GUID* signalProcessingMode, ULONG* signalProcessingModeCount) override;

    // The adapter Init reached; null before Init succeeded and after a failed Init.
    IAudioAdapter* Adapter() const { return m_adapter; }
    // The rate the adapter had when Init ran, which the filter's ranges are held to; 0 = none.
    ULONG LockedRate() const { return m_lockedRate; }
    // 1 = D0 .. 4 = D3.
    ULONG PowerState() const { return m_powerState; }
    // Closes the direction's stream gate, waits for the engine calls inside it and clears the
    // stream pointer: the stream is going away. PASSIVE_LEVEL.
    void ForgetStream(ULONG direction);
    // The path of the streams to the engine.
    EngineLink& Link() { return m_link; }
    // The port Init bound; null before Init, after a failed Init and after DropRegistration.
    PPORTWAVERT Port() const { return m_port; }

private:
    friend NTSTATUS CreateWaveRTMiniport(PUNKNOWN*, REFCLSID, PUNKNOWN, POOL_TYPE);
    friend class NonDelegatingUnknown<CWaveRTMiniport>;

    // A direction's stream and the gate that publishes it.
    struct StreamSlot {
        CWaveRTStream* stream;  // not counted: the port holds the stream
        RundownGate gate;       // open exactly while `stream` is set
    };

    explicit CWaveRTMiniport(PUNKNOWN outerUnknown);
    // The last release: the adapter forgets the miniport and frees the description.
    ~CWaveRTMiniport();
    CWaveRTMiniport(const CWaveRTMiniport&) = delete;
    CWaveRTMiniport& operator=(const CWaveRTMiniport&) = delete;

    NTSTATUS NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object);
    // Gives back everything Init obtained from the adapter and the port.
    void ReleaseAdapterAndPort();
    StreamSlot& SlotFor(ULONG direction) { return direction == 0 ? m_playback : m_capture; }

    NonDelegatingUnknown<CWaveRTMiniport> m_unknown;  // the fourth face
    PUNKNOWN m_outerUnknown;

    IAudioAdapter* m_adapter;  // counted
    PPORTWAVERT m_port;        // counted
    StreamSlot m_capture;
    StreamSlot m_playback;
    EngineLink m_link;
    ULONG m_powerState;
    // BuildFilterDescriptor and FreeFilterDescriptor own its contents; zero until Init.
    FilterDescriptorRecord m_descriptor;
    ULONG m_lockedRate;
};
