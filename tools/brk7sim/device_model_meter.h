// A device model on the bus with the CPU time of its handlers counted: what the simulation
// spends on the virtual device, which a run takes out of the driver's share of the process.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "sim/virtual_usb_device.h"

namespace brk7sim {

class DeviceModelMeter final : public sim::usb::DeviceBehavior {
public:
    explicit DeviceModelMeter(std::shared_ptr<sim::usb::DeviceBehavior> model) : m_model(std::move(model)) {}

    std::chrono::nanoseconds CpuTime() const { return std::chrono::nanoseconds(m_cpuNanoseconds.load()); }

    sim::usb::ControlResult ControlRequest(const sim::usb::SetupPacket& setup, std::vector<UCHAR>& data) override;
    void ConfigurationSet(UCHAR configurationValue) override;
    void InterfaceSet(UCHAR interfaceNumber, UCHAR alternateSetting) override;
    ULONG ProduceIn(const sim::usb::PacketContext& packet, UCHAR* data) override;
    void ConsumeOut(const sim::usb::PacketContext& packet, const UCHAR* data) override;
    void IntervalEnded(const sim::usb::IntervalContext& interval) override;

private:
    template <typename Call>
    auto Metered(Call call);

    const std::shared_ptr<sim::usb::DeviceBehavior> m_model;
    std::atomic<long long> m_cpuNanoseconds{0};
};

}  // namespace brk7sim
