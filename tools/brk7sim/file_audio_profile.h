// A virtual device that behaves as a descriptor file says, for `run`: the driver reads the
// file's own bytes, and an audio device model built from the driver's reading of them streams
// and answers the class requests. The model follows the file in what streaming depends on:
// the clock entities (their rates are the run's rates list, as inspect's --rates), terminals and
// their clocks, every alternate setting's format, data endpoint (address, sync type, implicit
// feedback usage, wMaxPacketSize, bInterval) and feedback endpoint, release 1.0 rate lists, and
// the bus speed, which sets the feedback format (10.14 at full speed, 16.16 at high speed).
// Feature unit requests stall, as inspect's model of a file stalls them.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "device_inspection.h"
#include "run_request.h"
#include "sim/virtual_usb_device.h"

namespace brk7sim {

// The device of a descriptor file in the sysfs layout, or why it cannot run.
std::variant<RunDevice, std::string> RunDeviceFromFile(const std::string& name, const std::vector<UCHAR>& blob,
                                                        const InspectOptions& options);

// The model's interface number for a driver's (the file's) interface number.
UCHAR ModelInterface(const RunDevice& device, UCHAR fileInterface);

// Passes everything to the model with the file's interface numbers changed to the model's:
// in SET_INTERFACE, and in the wIndex of class requests to an interface.
class InterfaceRenumbering final : public sim::usb::DeviceBehavior {
public:
    InterfaceRenumbering(std::shared_ptr<sim::usb::DeviceBehavior> model, std::vector<std::pair<UCHAR, UCHAR>> numbers)
        : m_model(std::move(model)), m_numbers(std::move(numbers)) {}

    sim::usb::ControlResult ControlRequest(const sim::usb::SetupPacket& setup, std::vector<UCHAR>& data) override;
    void ConfigurationSet(UCHAR configurationValue) override { m_model->ConfigurationSet(configurationValue); }
    void InterfaceSet(UCHAR interfaceNumber, UCHAR alternateSetting) override;
    ULONG ProduceIn(const sim::usb::PacketContext& packet, UCHAR* data) override {
        return m_model->ProduceIn(packet, data);
    }
    void ConsumeOut(const sim::usb::PacketContext& packet, const UCHAR* data) override {
        m_model->ConsumeOut(packet, data);
    }
    void IntervalEnded(const sim::usb::IntervalContext& interval) override { m_model->IntervalEnded(interval); }

private:
    UCHAR Renumber(UCHAR fileInterface) const;

    const std::shared_ptr<sim::usb::DeviceBehavior> m_model;
    const std::vector<std::pair<UCHAR, UCHAR>> m_numbers;
};

}  // namespace brk7sim
