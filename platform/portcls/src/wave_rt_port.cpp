/*
 * Implements the WaveRT port: COM reference counting and interface lookup, binding a miniport in
 * Init, dropping a subdevice registration, and passing power changes to the miniport and open
 * pins. Init takes counted references on the miniport and adapter, which ReleaseChildren drops on
 * Init failure and in the destructor. Open pins sit uncounted in m_pins under m_pinsLock.
 * AttachPin, DetachPin, PowerDown and PowerUp all hold that lock, so m_poweredDown and the pin
 * list always change together.
 */
#include "wave_rt_port.h"

#include <cstdio>
#include <string>
#include <vector>

#include "km/irql.h"
#include "sim/filter_check.h"
#include "sim/runtime.h"
#include "sim/wave_rt_pin.h"

namespace sim::portcls {

WaveRtPort::~WaveRtPort() { ReleaseChildren(); }

STDMETHODIMP WaveRtPort::QueryInterface(REFIID interfaceId, PVOID* object) {
    sim::RequireArgument(object, "IPortWaveRT::QueryInterface", "Object");
    // IUnknown and IPort resolve to the IPortWaveRT base, so all three IDs yield the same pointer.
    // An unknown ID nulls *object and returns without touching the count.
    if (IsEqualGUIDAligned(interfaceId, IID_IUnknown) || IsEqualGUIDAligned(interfaceId, IID_IPort) ||
        IsEqualGUIDAligned(interfaceId, IID_IPortWaveRT)) {
        *object = static_cast<IPortWaveRT*>(this);
    } else if (IsEqualGUIDAligned(interfaceId, IID_IUnregisterSubdevice)) {
        *object = static_cast<IUnregisterSubdevice*>(this);
    } else if (IsEqualGUIDAligned(interfaceId, IID_IFrameworkSubdevice)) {
        *object = static_cast<IFrameworkSubdevice*>(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // Each successful lookup hands the caller one reference to Release.
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) WaveRtPort::AddRef() { return ++m_references; }

STDMETHODIMP_(ULONG) WaveRtPort::Release() {
    // The count starts at 1 for the creator. For example, creator plus one QueryInterface gives 2,
    // and the second Release reaches 0 and deletes.
    const ULONG left = --m_references;
    if (left == 0) delete this;
    return left;
}

STDMETHODIMP_(NTSTATUS) WaveRtPort::Init(PDEVICE_OBJECT deviceObject, PIRP irp,
                                         PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                                         PRESOURCELIST resourceList) {
    sim::RequireIrql(PASSIVE_LEVEL, "IPortWaveRT::Init");
    sim::RequireArgument(deviceObject, "IPortWaveRT::Init", "DeviceObject");
    sim::RequireArgument(unknownMiniport, "IPortWaveRT::Init", "UnknownMiniport");
    // A repeated Init fails and leaves the bound miniport as it is.
    if (m_miniport != nullptr) return STATUS_INVALID_DEVICE_REQUEST;  // initialised once
    PVOID object = nullptr;
    // The reference QueryInterface returns becomes m_miniport's and is dropped by ReleaseChildren.
    NTSTATUS status = unknownMiniport->QueryInterface(IID_IMiniportWaveRT, &object);
    if (!NT_SUCCESS(status)) return status;
    m_deviceObject = deviceObject;
    m_miniport = static_cast<PMINIPORTWAVERT>(object);
    // A null adapter is allowed and leaves m_adapter null.
    if (unknownAdapter != nullptr) {
        m_adapter = unknownAdapter;
        m_adapter->AddRef();
    }
    status = m_miniport->Init(unknownAdapter, resourceList, this);
    // The description is checked only when the miniport's own Init succeeded.
    if (NT_SUCCESS(status)) status = CheckDescription(m_miniport);
    // On any failure the references are dropped and the device cleared, so m_miniport is null
    // again and a later Init passes the check above.
    if (!NT_SUCCESS(status)) {
        ReleaseChildren();
        m_deviceObject = nullptr;
    }
    return status;
}

NTSTATUS WaveRtPort::CheckDescription(PMINIPORTWAVERT miniport) {
    PPCFILTER_DESCRIPTOR description = nullptr;
    const NTSTATUS status = miniport->GetDescription(&description);
    if (!NT_SUCCESS(status)) return status;
    if (description == nullptr) {
        fprintf(stderr, "IPortWaveRT::Init: the miniport handed out no filter description\n");
        return STATUS_INVALID_PARAMETER;
    }
    // All problems are printed before the verdict, so one failed Init reports every one.
    const std::vector<std::string> problems = CheckFilterDescriptor(*description);
    for (const std::string& problem : problems) {
        fprintf(stderr, "IPortWaveRT::Init: filter description: %s\n", problem.c_str());
    }
    return problems.empty() ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) WaveRtPort::UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) {
    sim::RequireIrql(PASSIVE_LEVEL, "IUnregisterSubdevice::UnregisterSubdevice");
    sim::RequireArgument(deviceObject, "IUnregisterSubdevice::UnregisterSubdevice", "DeviceObject");
    sim::RequireArgument(unknown, "IUnregisterSubdevice::UnregisterSubdevice", "Unknown");
    PUNKNOWN registered = nullptr;
    // Only a successful take yields a reference to release. STATUS_NOT_FOUND releases nothing.
    const NTSTATUS status = TakeRegistration(deviceObject, unknown, &registered);
    if (NT_SUCCESS(status)) ReleaseSubdevice(registered);
    return status;
}

STDMETHODIMP_(void) WaveRtPort::ReleaseChildren() {
    // Cleared before the releases: the miniport's destruction releases this port in turn.
    PMINIPORTWAVERT miniport = m_miniport;
    PUNKNOWN adapter = m_adapter;
    m_miniport = nullptr;
    m_adapter = nullptr;
    if (miniport != nullptr) miniport->Release();
    if (adapter != nullptr) adapter->Release();
}

NTSTATUS WaveRtPort::AttachPin(WaveRtPin* pin, ULONG maxInstances) {
    std::lock_guard<std::mutex> guard(m_pinsLock);
    // Counts open pins with the same id. With maxInstances 1 and one render pin open, open is 1
    // and the attach is refused. With 0, every attach fails.
    ULONG open = 0;
    for (WaveRtPin* other : m_pins) {
        if (other->PinId() == pin->PinId()) ++open;
    }
    if (open >= maxInstances) return STATUS_INSUFFICIENT_RESOURCES;
    // m_poweredDown is read under the same lock PowerDown sets it under, so a newly attached pin
    // is paused either here or by PowerDown's loop.
    if (m_poweredDown) pin->PowerDown();
    m_pins.push_back(pin);
    return STATUS_SUCCESS;
}

void WaveRtPort::DetachPin(WaveRtPin* pin) {
    std::lock_guard<std::mutex> guard(m_pinsLock);
    // Removes the first match only. A pin not in the list is ignored.
    for (auto it = m_pins.begin(); it != m_pins.end(); ++it) {
        if (*it == pin) {
            m_pins.erase(it);
            return;
        }
    }
}

// Reads m_pins without locking, so callers hold m_pinsLock. Every target is released after use,
// the miniport's reference being taken here.
void WaveRtPort::NotifyPower(POWER_STATE state) {
    std::vector<PUNKNOWN> targets;
    if (m_miniport != nullptr) {
        m_miniport->AddRef();
        targets.push_back(m_miniport);
    }
    for (WaveRtPin* pin : m_pins) {
        if (PUNKNOWN stream = pin->StreamReference()) targets.push_back(stream);
    }
    for (PUNKNOWN target : targets) {
        PVOID notify = nullptr;
        // A target without IPowerNotify is skipped but still released.
        if (NT_SUCCESS(target->QueryInterface(IID_IPowerNotify, &notify))) {
            static_cast<PPOWERNOTIFY>(notify)->PowerChangeNotify(state);
            static_cast<PPOWERNOTIFY>(notify)->Release();
        }
        target->Release();
    }
}

STDMETHODIMP_(void) WaveRtPort::PowerDown(POWER_STATE state) {
    std::lock_guard<std::mutex> guard(m_pinsLock);
    m_poweredDown = true;
    // Pins pause before anyone is notified. PowerUp reverses this, notifying first and resuming
    // pins last.
    for (WaveRtPin* pin : m_pins) pin->PowerDown();
    NotifyPower(state);
}

STDMETHODIMP_(void) WaveRtPort::PowerUp(POWER_STATE state) {
    std::lock_guard<std::mutex> guard(m_pinsLock);
    m_poweredDown = false;
    NotifyPower(state);
    for (WaveRtPin* pin : m_pins) pin->PowerUp();
}

}  // namespace sim::portcls
