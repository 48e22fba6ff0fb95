// The device behind a descriptor file. A file holds descriptors only, yet the driver asks the
// device for what the descriptors leave open: the rates of release 2.0 clocks and the current
// rate of release 1.0 endpoints. This model answers those requests the way a plain class device
// does:
//   - release 2.0 clock sources (every entity that is not a selector): sampling frequency
//     RANGE lists the given rates as single-rate subranges, CUR reads the current rate (the
//     first given at plug-in) and SET CUR takes any listed rate; the clock is always valid;
//   - release 2.0 clock selectors: pin 1 is selected, SET CUR moves it;
//   - release 1.0 data endpoints: sampling frequency GET CUR reads the endpoint's power-on rate
//     (the first rate of the first alternate setting that uses it), SET CUR changes it.
// Everything else stalls, as a device stalls what it does not implement.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "sim/virtual_usb_device.h"

namespace brk7sim {

class FileDeviceModel : public sim::usb::DeviceBehavior {
public:
    // `clockRates` in the order the RANGE reply lists them (without any, CUR stalls until set).
    explicit FileDeviceModel(std::vector<ULONG> clockRates);

    // What the driver's model says about the device, learnt after it parsed the descriptors.
    void SetClockSelectors(std::set<UCHAR> selectorIds);
    void SetEndpointRate(UCHAR endpoint, ULONG rate);

    sim::usb::ControlResult ControlRequest(const sim::usb::SetupPacket& setup, std::vector<UCHAR>& data) override;

private:
    sim::usb::ControlResult ClockRequest(const sim::usb::SetupPacket& setup, std::vector<UCHAR>& data);
    sim::usb::ControlResult EndpointRequest(const sim::usb::SetupPacket& setup, std::vector<UCHAR>& data);

    const std::vector<ULONG> m_clockRates;
    std::mutex m_lock;  // guards everything below; the bus calls in on its own threads
    std::set<UCHAR> m_selectors;
    std::map<UCHAR, ULONG> m_clockRate;  // per clock source ID, once set
    std::map<UCHAR, UCHAR> m_selectedPin;
    std::map<UCHAR, ULONG> m_endpointRate;
};

}  // namespace brk7sim
