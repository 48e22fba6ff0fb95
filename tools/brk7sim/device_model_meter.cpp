/*
 * Wraps each DeviceBehavior handler so that the CPU time the calling thread spends in the wrapped
 * model is added to an atomic counter. Metered reads the thread clock before the call and adds the
 * difference in a local object's destructor. The time is therefore counted even when the handler
 * throws, and both value-returning and void handlers go through the one template.
 */
#include "device_model_meter.h"

#include "cpu_time.h"

namespace brk7sim {

template <typename Call>
auto DeviceModelMeter::Metered(Call call) {
    const std::chrono::nanoseconds start = ThreadCpuTime();
    struct Count {
        DeviceModelMeter* meter;
        std::chrono::nanoseconds start;
        // The thread clock is used so that time other threads spend meanwhile is not counted
        // against the model.
        ~Count() { meter->m_cpuNanoseconds += (ThreadCpuTime() - start).count(); }
    } count{this, start};
    return call();
}

sim::usb::ControlResult DeviceModelMeter::ControlRequest(const sim::usb::SetupPacket& setup, std::vector<UCHAR>& data) {
    return Metered([&] { return m_model->ControlRequest(setup, data); });
}

void DeviceModelMeter::ConfigurationSet(UCHAR configurationValue) {
    Metered([&] { m_model->ConfigurationSet(configurationValue); });
}

void DeviceModelMeter::InterfaceSet(UCHAR interfaceNumber, UCHAR alternateSetting) {
    Metered([&] { m_model->InterfaceSet(interfaceNumber, alternateSetting); });
}

ULONG DeviceModelMeter::ProduceIn(const sim::usb::PacketContext& packet, UCHAR* data) {
    return Metered([&] { return m_model->ProduceIn(packet, data); });
}

void DeviceModelMeter::ConsumeOut(const sim::usb::PacketContext& packet, const UCHAR* data) {
    Metered([&] { m_model->ConsumeOut(packet, data); });
}

void DeviceModelMeter::IntervalEnded(const sim::usb::IntervalContext& interval) {
    Metered([&] { m_model->IntervalEnded(interval); });
}

}  // namespace brk7sim
