// The WaveRT port object that PcNewPort hands out.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "pc/portcls.h"

namespace sim::portcls {

class WaveRtPin;

// The framework's own side of a registered port: when the subdevice goes (unregistered, or the
// device removed), the port lets go of its miniport and adapter. That breaks the reference
// cycle of a port and a miniport that holds its port, as the real framework does.
DEFINE_GUID(IID_IFrameworkSubdevice, 0x6A7E3DC1, 0xBB43, 0x4962, 0xA6, 0xAD, 0x52, 0xEC, 0x1F, 0x73, 0xB7, 0x19);
DECLARE_INTERFACE_(IFrameworkSubdevice, IUnknown) {
    STDMETHOD_(void, ReleaseChildren)() PURE;
    // The device leaves D0 or moves between sleep states (before the adapter hears of it).
    STDMETHOD_(void, PowerDown)(POWER_STATE state) PURE;
    // The device is back in D0 (after the adapter).
    STDMETHOD_(void, PowerUp)(POWER_STATE state) PURE;
};

// Takes the registration of `port` (compared by object identity) off the device; on success
// the framework's reference on the registered object comes back through `registered`.
// STATUS_NOT_FOUND when the device has no such registration.
NTSTATUS TakeRegistration(PDEVICE_OBJECT deviceObject, PUNKNOWN port, PUNKNOWN* registered);

// Ends a subdevice the framework held: the port's children go, then the framework's reference.
void ReleaseSubdevice(PUNKNOWN registered);

class WaveRtPort final : public IPortWaveRT, public IUnregisterSubdevice, public IFrameworkSubdevice {
public:
    STDMETHODIMP QueryInterface(REFIID interfaceId, PVOID* object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // Binds the miniport as the framework does: queries it for IMiniportWaveRT, calls its Init
    // with the adapter, the resource list and this port, then checks the filter description it
    // hands out the way kernel streaming would (problems are printed, and the port refuses the
    // miniport with STATUS_INVALID_PARAMETER). Keeps references on miniport and adapter.
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport,
                                 PUNKNOWN unknownAdapter, PRESOURCELIST resourceList) override;
    // Removes the subdevice registration of `unknown` from the device.
    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) override;
    STDMETHODIMP_(void) ReleaseChildren() override;

    PDEVICE_OBJECT DeviceObject() const { return m_deviceObject; }
    PMINIPORTWAVERT Miniport() const { return m_miniport; }
    PUNKNOWN Adapter() const { return m_adapter; }

    // Counts `pin` among the open instances of its pin id unless `maxInstances` are open
    // already (STATUS_INSUFFICIENT_RESOURCES); a pin opened while the device sleeps starts paused.
    NTSTATUS AttachPin(WaveRtPin* pin, ULONG maxInstances);
    void DetachPin(WaveRtPin* pin);

    // Open pins pause, then the miniport and the pins' streams hear of the new state.
    STDMETHODIMP_(void) PowerDown(POWER_STATE state) override;
    // The miniport and the streams hear of D0, then the pins that were running run again.
    STDMETHODIMP_(void) PowerUp(POWER_STATE state) override;

private:
    ~WaveRtPort();
    // The miniport's description, checked; STATUS_INVALID_PARAMETER when it has problems.
    NTSTATUS CheckDescription(PMINIPORTWAVERT miniport);
    // PowerChangeNotify on the miniport and on every open pin's stream that takes it.
    void NotifyPower(POWER_STATE state);

    std::atomic<ULONG> m_references{1};
    PDEVICE_OBJECT m_deviceObject = nullptr;
    PMINIPORTWAVERT m_miniport = nullptr;
    PUNKNOWN m_adapter = nullptr;
    std::mutex m_pinsLock;  // guards m_pins; taken before a pin's own lock
    std::vector<WaveRtPin*> m_pins;  // the open pins, not counted: each detaches as it closes
    bool m_poweredDown = false;      // between PowerDown and PowerUp
};

}  // namespace sim::portcls
