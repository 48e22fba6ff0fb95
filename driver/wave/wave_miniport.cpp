/*
 * Implements the WaveRT miniport: its creation, the routing of its faces through an outer
 * IUnknown, binding to port and adapter in Init, one stream per direction, and the calls the
 * streaming engine makes. Init must succeed before streams can exist. It builds the filter
 * description, reads the rate to lock, registers with the adapter, and undoes all of it on any
 * failure. NewStream opens the direction in the engine link and then publishes the stream behind
 * its slot's gate. Engine calls enter that gate, while ForgetStream and DetachEngine close it and
 * wait before clearing the pointer. DropRegistration unregisters the subdevice and lets go of the
 * port.
 */
#include "wave/wave_miniport.h"

#include "base/audio_adapter_interface.h"
#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"
#include "wave/data_range_intersection.h"
#include "wave/wave_rt_stream.h"

namespace {

// Direction numbers of the engine link, from the stream's capture flag.
constexpr ULONG kPlayback = 0;
// SlotFor treats 0 as playback and any other value as capture.
constexpr ULONG kCapture = 1;

}  // namespace

// Allocates from the caller's pool and hands out the IWaveMiniportControl face with one added
// reference; the AddRef goes through the outer IUnknown when one was given.
NTSTATUS CreateWaveRTMiniport(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
    PAGED_CODE();
    CWaveRTMiniport* miniport = new (poolType, kAdapterPoolTag) CWaveRTMiniport(outerUnknown);
    if (miniport == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *unknown = static_cast<IWaveMiniportControl*>(miniport);
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

// Gives the adapter of the miniport reached as a request's target, or null when there is no target
// or it is not this miniport. The returned adapter pointer carries no reference of its own.
IAudioAdapter* WaveMiniportAdapter(PUNKNOWN majorTarget) {
    if (majorTarget == nullptr) return nullptr;
    PVOID object = nullptr;
    // Only this miniport answers for the driver's own interface.
    if (!NT_SUCCESS(majorTarget->QueryInterface(IID_IWaveMiniportControl, &object))) return nullptr;
    // The query result is the IWaveMiniportControl face, so it is cast to that face first and only
    // then down to the class.
    CWaveRTMiniport* miniport = static_cast<CWaveRTMiniport*>(static_cast<IWaveMiniportControl*>(object));
    IAudioAdapter* adapter = miniport->Adapter();
    miniport->Release();  // the framework holds the miniport for the request
    return adapter;
}

// Without an outer IUnknown the object's own non-delegating unknown stands in, so queries and
// counts land on m_unknown either way. Both gates start closed because no stream exists yet.
CWaveRTMiniport::CWaveRTMiniport(PUNKNOWN outerUnknown)
    : m_unknown(*this),
      m_outerUnknown(outerUnknown != nullptr ? outerUnknown : &m_unknown),
      m_adapter(nullptr),
      m_port(nullptr),
      m_capture{nullptr, {}},
      m_playback{nullptr, {}},
      m_powerState(PowerDeviceD0),
      m_descriptor{},
      m_lockedRate(0) {
    m_capture.gate.Initialize(false);
    m_playback.gate.Initialize(false);
    m_link.Initialize();
}

CWaveRTMiniport::~CWaveRTMiniport() {
    PAGED_CODE();
    ReleaseAdapterAndPort();
}

// Each part is released only when set, and its pointer is then cleared. It can therefore run after
// a failed Init, after a full Init, and again from the destructor without giving anything back
// twice.
void CWaveRTMiniport::ReleaseAdapterAndPort() {
    PAGED_CODE();
    if (m_adapter != nullptr) {
        // The adapter forgets the miniport before the description is freed and before the adapter
        // reference is dropped.
        m_adapter->ClearMiniport(this);
        m_adapter->FreeFilterDescriptor(&m_descriptor);
        m_adapter->Release();
        m_adapter = nullptr;
    }
    if (m_port != nullptr) {
        m_port->Release();
        m_port = nullptr;
    }
}

// ---- Faces ----

NTSTATUS CWaveRTMiniport::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    // All four of these interfaces share the IWaveMiniportControl face; any other interface gets a
    // null pointer and STATUS_INVALID_PARAMETER.
    if (IsEqualGUIDAligned(interfaceId, IID_IUnknown) || IsEqualGUIDAligned(interfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(interfaceId, IID_IMiniportWaveRT) ||
        IsEqualGUIDAligned(interfaceId, IID_IWaveMiniportControl)) {
        *object = static_cast<IWaveMiniportControl*>(this);
    } else if (IsEqualGUIDAligned(interfaceId, IID_IPowerNotify)) {
        *object = static_cast<IPowerNotify*>(this);
    } else if (IsEqualGUIDAligned(interfaceId, IID_IMiniportAudioSignalProcessing)) {
        *object = static_cast<IMiniportAudioSignalProcessing*>(this);
    } else {
        // IPinCount among them: the framework's own instance limits from the pins apply.
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The reference is taken through the returned face, which forwards it to the outer IUnknown.
    static_cast<IUnknown*>(*object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP CWaveRTMiniport::QueryInterface(REFIID interfaceId, PVOID* object) {
    return m_outerUnknown->QueryInterface(interfaceId, object);
}

STDMETHODIMP_(ULONG) CWaveRTMiniport::AddRef() { return m_outerUnknown->AddRef(); }

STDMETHODIMP_(ULONG) CWaveRTMiniport::Release() { return m_outerUnknown->Release(); }

// ---- IMiniportWaveRT ----

STDMETHODIMP_(NTSTATUS) CWaveRTMiniport::Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList,
                                              PPORTWAVERT port) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(resourceList);  // the device has no hardware resources
    if (unknownAdapter == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
    m_port = port;
    // The port is counted before the adapter is queried, so every later failure gives it back
    // through ReleaseAdapterAndPort.
    m_port->AddRef();

    PVOID adapter = nullptr;
    NTSTATUS status = unknownAdapter->QueryInterface(IID_IAudioAdapter, &adapter);
    if (NT_SUCCESS(status)) {
        m_adapter = static_cast<IAudioAdapter*>(adapter);
        m_capture.stream = nullptr;
        m_playback.stream = nullptr;
        m_powerState = PowerDeviceD0;
        // SetMiniport comes last, so the adapter knows the miniport only once the description and
        // rate are in place. On a failure, ReleaseAdapterAndPort still calls ClearMiniport and
        // FreeFilterDescriptor, so the adapter must accept a miniport it never stored and a
        // description it never built.
        status = m_adapter->BuildFilterDescriptor(&m_descriptor);
        if (NT_SUCCESS(status)) status = m_adapter->GetSampleRate(&m_lockedRate);
        if (NT_SUCCESS(status)) status = m_adapter->SetMiniport(this);
    }
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(600, "miniport %p did not initialise: 0x%08X", this, ULONG(status));
        ReleaseAdapterAndPort();
        return status;
    }
    // The link gets the adapter only after Init fully succeeded.
    m_link.Attach(m_adapter);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CWaveRTMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = &m_descriptor.filter;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CWaveRTMiniport::DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange,
                                                               PKSDATARANGE matchingDataRange,
                                                               ULONG outputBufferLength, PVOID resultantFormat,
                                                               PULONG resultantFormatLength) {
    PAGED_CODE();
    // m_adapter is still null if Init has not succeeded.
    return IntersectDataRange(m_descriptor, m_lockedRate, m_adapter, pinId, dataRange, matchingDataRange,
                              outputBufferLength, resultantFormat, resultantFormatLength);
}

STDMETHODIMP_(NTSTATUS) CWaveRTMiniport::NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM portStream,
                                                   ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat) {
    PAGED_CODE();
    if (stream == nullptr || portStream == nullptr) return STATUS_INVALID_PARAMETER;
    // For example, a capture stream uses direction 1 and the capture slot.
    const ULONG direction = capture ? kCapture : kPlayback;
    StreamSlot& slot = SlotFor(direction);
    // A successful Acquire means a stream of this direction already exists, so a second one is
    // refused.
    if (slot.gate.Acquire()) {
        // The gate is open only while a stream of this direction exists.
        slot.gate.Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The direction is opened in the link before the stream object exists; each failure after this
    // point must close it again.
    NTSTATUS status = m_link.Open(direction);
    if (!NT_SUCCESS(status)) return status;
    CWaveRTStream* created = new (g_driver.poolType, kDriverPoolTag) CWaveRTStream();
    if (created == nullptr) {
        m_link.Close(direction);  // nothing else would give the direction back
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->AddRef();
    status = created->Initialise(this, portStream, pin, capture, dataFormat);
    if (!NT_SUCCESS(status)) {
        created->Release();  // its destruction closes the direction again
        return status;
    }
    // The pointer is set before the gate reopens, so any engine call that gets in finds the
    // stream.
    slot.stream = created;
    slot.gate.Reopen();
    *stream = created;
    created->AddRef();
    created->Release();
    return STATUS_SUCCESS;
}

void CWaveRTMiniport::ForgetStream(ULONG direction) {
    PAGED_CODE();
    StreamSlot& slot = SlotFor(direction);
    // The gate is closed and drained first, so no engine call is still using the pointer when it
    // is cleared.
    slot.gate.CloseAndWait();
    slot.stream = nullptr;
}

STDMETHODIMP_(NTSTATUS) CWaveRTMiniport::GetDeviceDescription(PDEVICE_DESCRIPTION deviceDescription) {
    // The device does no bus-master DMA; the port only needs a well-formed description.
    if (deviceDescription == nullptr) return STATUS_SUCCESS;
    // The description is zeroed first, so every field not set below is 0.
    RtlZeroMemory(deviceDescription, sizeof *deviceDescription);
    deviceDescription->Master = TRUE;
    deviceDescription->ScatterGather = TRUE;
    deviceDescription->Dma32BitAddresses = TRUE;
    deviceDescription->InterfaceType = PCIBus;
    deviceDescription->MaximumLength = 0xFFFFFFFF;
    return STATUS_SUCCESS;
}

// ---- IWaveMiniportControl: the engine's side ----
//
// Each method that needs the stream enters the direction's gate, which yields the stream
// pointer, and leaves it at the end; a closed gate means there is no stream and nothing to do.

STDMETHODIMP_(void) CWaveRTMiniport::FillSilence(UCHAR direction, PVOID buffer, ULONG bytes) {
    // The direction comes from the engine; SlotFor maps 0 to playback and every other value to
    // capture.
    StreamSlot& slot = SlotFor(direction);
    if (!slot.gate.Acquire()) return;
    // Unsigned 8-bit samples are silent at their middle value.
    RtlFillMemory(buffer, bytes, slot.stream->BitsPerSample() == 8 ? 0x80 : 0x00);
    slot.gate.Release();
}

STDMETHODIMP_(void) CWaveRTMiniport::AdvancePosition(UCHAR direction, ULONG bytes) {
    StreamSlot& slot = SlotFor(direction);
    // A zero advance returns before touching the gate.
    if (bytes == 0 || !slot.gate.Acquire()) return;
    slot.stream->Advance(bytes);
    slot.gate.Release();
}

STDMETHODIMP_(BOOLEAN) CWaveRTMiniport::BeginStreamAccess(UCHAR direction) {
    StreamSlot& slot = SlotFor(direction);
    // On TRUE both the slot gate and the stream's running gate stay held until EndStreamAccess is
    // called for the same direction; on FALSE nothing is held.
    if (!slot.gate.Acquire()) return FALSE;
    if (!slot.stream->RunningGate().Acquire()) {
        slot.gate.Release();
        return FALSE;
    }
    return TRUE;  // both gates held until EndStreamAccess
}

STDMETHODIMP_(void) CWaveRTMiniport::EndStreamAccess(UCHAR direction) {
    // The stream gate held since BeginStreamAccess keeps the pointer set.
    StreamSlot& slot = SlotFor(direction);
    if (slot.stream == nullptr) return;
    // Released in the reverse order of BeginStreamAccess: the running gate first, then the slot
    // gate.
    slot.stream->RunningGate().Release();
    slot.gate.Release();
}

STDMETHODIMP_(void) CWaveRTMiniport::TransferBytes(UCHAR direction, ULONG bytes) {
    StreamSlot& slot = SlotFor(direction);
    if (!slot.gate.Acquire()) return;
    slot.stream->Transfer(bytes);
    slot.gate.Release();
}

STDMETHODIMP_(NTSTATUS) CWaveRTMiniport::GetStreamPosition(UCHAR direction, PKSAUDIO_POSITION position) {
    StreamSlot& slot = SlotFor(direction);
    // With no stream the call fails and `position` is left untouched.
    if (!slot.gate.Acquire()) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = slot.stream->GetPosition(position);
    slot.gate.Release();
    return status;
}

STDMETHODIMP_(void) CWaveRTMiniport::DetachEngine() {
    PAGED_CODE();
    // The link is detached before the gates are drained; each direction is then closed, cleared
    // and torn down in turn.
    m_link.Detach();
    // Playback first, as a start brings capture up first. The gates are waited for without the
    // link mutex: an engine call inside a stream may be waiting for the engine.
    const ULONG order[] = {kPlayback, kCapture};
    for (ULONG direction : order) {
        StreamSlot& slot = SlotFor(direction);
        slot.gate.CloseAndWait();
        slot.stream = nullptr;
        m_link.TearDown(direction);
    }
}

STDMETHODIMP_(NTSTATUS) CWaveRTMiniport::DropRegistration(PDEVICE_OBJECT deviceObject) {
    PAGED_CODE();
    if (m_port == nullptr) return STATUS_INVALID_DEVICE_STATE;  // dropped already, or never bound
    PVOID object = nullptr;
    // A failed query's status is returned unchanged.
    NTSTATUS status = m_port->QueryInterface(IID_IUnregisterSubdevice, &object);
    if (!NT_SUCCESS(status)) return status;
    PUNREGISTERSUBDEVICE unregister = static_cast<PUNREGISTERSUBDEVICE>(object);
    // The port itself is passed as the subdevice to unregister.
    status = unregister->UnregisterSubdevice(deviceObject, m_port);
    unregister->Release();
    // On failure the port reference is kept, so Port() stays set and the call can be made again.
    if (NT_SUCCESS(status)) {
        m_port->Release();
        m_port = nullptr;
    }
    return status;
}

// ---- IPowerNotify ----

STDMETHODIMP_(void) CWaveRTMiniport::PowerChangeNotify(POWER_STATE powerState) {
    // The adapter's power handling does the device work; the miniport only keeps the state.
    const ULONG state = powerState.DeviceState;
    // Repeats and states outside D0 to D3 are ignored; for example, a request for D3 while in D0
    // sets the state to 4.
    if (state == m_powerState || state < PowerDeviceD0 || state > PowerDeviceD3) return;
    m_powerState = state;
}

// ---- IMiniportAudioSignalProcessing ----

STDMETHODIMP_(NTSTATUS) CWaveRTMiniport::GetModes(ULONG pin, GUID* signalProcessingMode,
                                                  ULONG* signalProcessingModeCount) {
    PAGED_CODE();
    // Before Init there is no adapter, so the call fails; afterwards the pin and buffers go
    // straight to the adapter.
    if (m_adapter == nullptr) return STATUS_DEVICE_NOT_READY;
    return m_adapter->GetProcessingModes(pin, signalProcessingMode, signalProcessingModeCount);
}
