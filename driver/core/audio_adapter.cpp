// The adapter object: creation and destruction, its faces and query-interface, the miniport it
// serves, removal, and the requests it passes to the audio function and the property handlers.
#include "core/audio_adapter.h"

#include "audio/filter_descriptor.h"
#include "base/driver_globals.h"
#include "base/driver_settings.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"
#include "core/audio_node_properties.h"
#include "core/device_lifecycle.h"
#include "base/wave_miniport_control.h"
#include "wave/wave_property_handlers.h"

NTSTATUS CreateAudioAdapter(PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
    PAGED_CODE();
    CAudioAdapter* adapter = new (poolType, kAdapterPoolTag) CAudioAdapter(outerUnknown);
    if (adapter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *unknown = static_cast<IAudioAdapter*>(adapter);
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

CAudioAdapter::CAudioAdapter(PUNKNOWN outerUnknown)
    : m_unknown(*this),
      m_outerUnknown(outerUnknown != nullptr ? outerUnknown : &m_unknown),
      m_physicalDevice(nullptr),
      m_functionalDevice(nullptr),
      m_hardwareKey(nullptr),
      m_miniport(nullptr),
      m_powerState(PowerDeviceD0),
      m_amdWorkaround(FALSE),
      m_currentSampleRate(0),
      m_pendingSampleRate(0),
      m_waveFormat(kSampleTypeIeeeFloat),
      m_asioClientPresent(0),
      m_outputOnly(FALSE),
      m_dsdCapable(0),
      m_dsdMode(0),
      m_captureUsers(0),
      m_playbackUsers(0),
      m_dsdHolder(0),
      m_asioExclusive(0),
      m_unplugged(0) {
    // Everything the destructor or a caller may touch before Init finishes is ready here, so
    // that a failing Init needs no unwinding of its own.
    KeInitializeSpinLock(&m_miniportLock);
    KeInitializeEvent(&m_removedEvent, NotificationEvent, FALSE);
    KeInitializeMutex(&m_engineMutex, 0);
    KeInitializeMutex(&m_pipeUserMutex, 0);
    KeInitializeMutex(&m_privateRequestMutex, 0);
    KeInitializeMutex(&m_rateChangeMutex, 0);
    m_privateChannelGate.Initialize(false);
    m_asioFifos.Initialize();
    InitializeListHead(&m_settingsLink.entry);
    m_settingsLink.host = this;
}

CAudioAdapter::~CAudioAdapter() {
    PAGED_CODE();
    m_engine.Cleanup();
    // Normally NotifyRemoval has taken the adapter off the list; an adapter whose start failed
    // after Init must not stay there either.
    if (g_driver.settings != nullptr) {
        KeWaitForSingleObject(&g_driver.settings->m_mutex, Executive, KernelMode, FALSE, nullptr);
        RemoveEntryList(&m_settingsLink.entry);
        InitializeListHead(&m_settingsLink.entry);
        KeReleaseMutex(&g_driver.settings->m_mutex, FALSE);
    }
    if (m_functionalDevice != nullptr) {
        DeviceExtension* extension = DeviceExtensionOf(m_functionalDevice);
        KeWaitForSingleObject(&extension->mutex, Executive, KernelMode, FALSE, nullptr);
        if (extension->adapter == static_cast<IAudioAdapter*>(this)) {
            extension->adapter = nullptr;
            extension->channelHost = nullptr;
        }
        KeReleaseMutex(&extension->mutex, FALSE);
    }
    if (m_hardwareKey != nullptr) ZwClose(m_hardwareKey);
    // The serial number and the USB audio function free themselves as members.
}

NTSTATUS CAudioAdapter::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(interfaceId, IID_IUnknown) || IsEqualGUIDAligned(interfaceId, IID_IAudioAdapter)) {
        *object = static_cast<IAudioAdapter*>(this);
    } else if (IsEqualGUIDAligned(interfaceId, IID_IAdapterPowerManagement)) {
        *object = static_cast<IAdapterPowerManagement*>(this);
    } else if (IsEqualGUIDAligned(interfaceId, IID_IDsdModeControl) && IsDsdCapable()) {
        *object = static_cast<IDsdModeControl*>(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown*>(*object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP CAudioAdapter::QueryInterface(REFIID interfaceId, PVOID* object) {
    return m_outerUnknown->QueryInterface(interfaceId, object);
}

STDMETHODIMP_(ULONG) CAudioAdapter::AddRef() { return m_outerUnknown->AddRef(); }

STDMETHODIMP_(ULONG) CAudioAdapter::Release() { return m_outerUnknown->Release(); }

CAudioAdapter* CAudioAdapter::FromInterface(IAudioAdapter* adapter) { return static_cast<CAudioAdapter*>(adapter); }

CAudioAdapter* CAudioAdapter::FromSettingsLink(PLIST_ENTRY link) {
    return static_cast<CAudioAdapter*>(PrivateChannelHost::FromSettingsLink(link));
}

// ---- The miniport ----

STDMETHODIMP_(NTSTATUS) CAudioAdapter::SetMiniport(IWaveMiniportControl* miniport) {
    if (miniport == nullptr) return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&m_miniportLock, &irql);
    m_miniport = miniport;
    KeReleaseSpinLock(&m_miniportLock, irql);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CAudioAdapter::ClearMiniport(IWaveMiniportControl* miniport) {
    KIRQL irql;
    KeAcquireSpinLock(&m_miniportLock, &irql);
    if (m_miniport == miniport) m_miniport = nullptr;
    KeReleaseSpinLock(&m_miniportLock, irql);
}

IWaveMiniportControl* CAudioAdapter::ReferenceMiniport() {
    // The miniport clears itself from here before it is freed, and it is released for good
    // only after its port let go of it (device removal or a dropped registration), which does
    // not overlap with the callers of this routine.
    KIRQL irql;
    KeAcquireSpinLock(&m_miniportLock, &irql);
    IWaveMiniportControl* miniport = m_miniport;
    if (miniport != nullptr) miniport->AddRef();
    KeReleaseSpinLock(&m_miniportLock, irql);
    return miniport;
}

// ---- Removal ----

STDMETHODIMP_(void) CAudioAdapter::NotifyRemoval() {
    PAGED_CODE();
    KeWaitForSingleObject(&g_driver.settings->m_mutex, Executive, KernelMode, FALSE, nullptr);
    RemoveEntryList(&m_settingsLink.entry);
    InitializeListHead(&m_settingsLink.entry);
    KeReleaseMutex(&g_driver.settings->m_mutex, FALSE);
    KeSetEvent(&m_removedEvent, IO_NO_INCREMENT, FALSE);
    BRK7_TRACE_INFO(20, "adapter %p: device removal noted", this);
}

bool CAudioAdapter::IsRemoved() { return KeReadStateEvent(&m_removedEvent) != 0; }

void CAudioAdapter::NotifyUnplugged() {
    PAGED_CODE();
    LockPrivateRequests();
    m_unplugged = 1;
    UnlockPrivateRequests();
    BRK7_TRACE_INFO(21, "adapter %p: the device is gone, the private channel only unwinds", this);
}

// ---- Properties and the filter description ----

namespace {

// The description of the miniport that the request is addressed to; null when the target is
// not a miniport. The framework holds the miniport for the duration of the request.
const PCFILTER_DESCRIPTOR* TargetDescription(PPCPROPERTY_REQUEST request) {
    if (request == nullptr || request->MajorTarget == nullptr) return nullptr;
    PVOID object = nullptr;
    if (!NT_SUCCESS(request->MajorTarget->QueryInterface(IID_IMiniport, &object))) return nullptr;
    PMINIPORT miniport = static_cast<PMINIPORT>(object);
    PPCFILTER_DESCRIPTOR description = nullptr;
    const NTSTATUS status = miniport->GetDescription(&description);
    miniport->Release();
    return NT_SUCCESS(status) ? description : nullptr;
}

}  // namespace

STDMETHODIMP_(NTSTATUS) CAudioAdapter::HandleAudioNodeProperty(PPCPROPERTY_REQUEST request) {
    PAGED_CODE();
    return HandleAudioNodeRequest(TargetDescription(request), request);
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::HandleJackProperty(PPCPROPERTY_REQUEST request) {
    PAGED_CODE();
    return HandleJackRequest(TargetDescription(request), request);
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::BuildFilterDescriptor(FilterDescriptorRecord* descriptor) {
    PAGED_CODE();
    if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
    return m_usbAudio.BuildFilterDescriptor(descriptor, WaveFilterAutomationTables());
}

STDMETHODIMP_(void) CAudioAdapter::FreeFilterDescriptor(FilterDescriptorRecord* descriptor) {
    PAGED_CODE();
    if (descriptor != nullptr) m_usbAudio.FreeFilterDescriptor(descriptor);
}

// ---- The private channel's access ----

void CAudioAdapter::LockPrivateRequests() {
    PAGED_CODE();
    KeWaitForSingleObject(&m_privateRequestMutex, Executive, KernelMode, FALSE, nullptr);
}

void CAudioAdapter::UnlockPrivateRequests() { KeReleaseMutex(&m_privateRequestMutex, FALSE); }

bool CAudioAdapter::TryTakeAsioExclusive() { return InterlockedCompareExchange(&m_asioExclusive, 1, 0) == 0; }

void CAudioAdapter::GiveBackAsioExclusive() { InterlockedCompareExchange(&m_asioExclusive, 0, 1); }

void CAudioAdapter::SetAsioClientPresent(bool present) {
    PAGED_CODE();
    // Read under either mutex: the format change checks it under the pipe-user mutex, the
    // engine under its own.
    LockPipeUsers();
    LockEngine();
    m_asioClientPresent = present ? 1 : 0;
    UnlockEngine();
    UnlockPipeUsers();
}
