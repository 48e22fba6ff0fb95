#include "wave_rt_port.h"

#include "km/irql.h"
#include "sim/runtime.h"

namespace sim::portcls {

WaveRtPort::~WaveRtPort() {
    if (m_miniport != nullptr) m_miniport->Release();
    if (m_adapter != nullptr) m_adapter->Release();
}

STDMETHODIMP WaveRtPort::QueryInterface(REFIID interfaceId, PVOID* object) {
    sim::RequireArgument(object, "IPortWaveRT::QueryInterface", "Object");
    if (IsEqualGUIDAligned(interfaceId, IID_IUnknown) || IsEqualGUIDAligned(interfaceId, IID_IPort) ||
        IsEqualGUIDAligned(interfaceId, IID_IPortWaveRT)) {
        *object = static_cast<IPortWaveRT*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(ULONG) WaveRtPort::AddRef() { return ++m_references; }

STDMETHODIMP_(ULONG) WaveRtPort::Release() {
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
    if (m_miniport != nullptr) return STATUS_INVALID_DEVICE_REQUEST;  // initialised once
    m_deviceObject = deviceObject;
    m_miniport = unknownMiniport;
    m_miniport->AddRef();
    if (unknownAdapter != nullptr) {
        m_adapter = unknownAdapter;
        m_adapter->AddRef();
    }
    return STATUS_SUCCESS;
}

}  // namespace sim::portcls
