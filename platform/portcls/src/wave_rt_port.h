// The WaveRT port object that PcNewPort hands out.
#pragma once

#include <atomic>

#include "pc/portcls.h"

namespace sim::portcls {

class WaveRtPort final : public IPortWaveRT {
public:
    STDMETHODIMP QueryInterface(REFIID interfaceId, PVOID* object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // Binds the miniport and keeps references on it and on the adapter until the port goes.
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport,
                                 PUNKNOWN unknownAdapter, PRESOURCELIST resourceList) override;

    PDEVICE_OBJECT DeviceObject() const { return m_deviceObject; }
    PUNKNOWN Miniport() const { return m_miniport; }
    PUNKNOWN Adapter() const { return m_adapter; }

private:
    ~WaveRtPort();
    std::atomic<ULONG> m_references{1};
    PDEVICE_OBJECT m_deviceObject = nullptr;
    PUNKNOWN m_miniport = nullptr;
    PUNKNOWN m_adapter = nullptr;
};

}  // namespace sim::portcls
