/*
 * Forwards the public Bus calls to the BusEngine it owns. The engine's lock is taken around clock
 * and identity changes and around the frame read. Plugging, clock advance, completion stalls and
 * waits go straight to the engine.
 */
#include "sim/usb_bus.h"

#include "bus_engine.h"
#include "sim/runtime.h"

namespace sim::usb {

Bus::Bus(BusOptions options) : m_engine(std::make_unique<BusEngine>(options)) {}

Bus::~Bus() = default;

VirtualDevice& Bus::Plug(const DeviceSpec& spec, std::shared_ptr<DeviceBehavior> behavior) {
    // The reference returned is the handle the engine creates for the plugged device.
    return *m_engine->Plug(spec, std::move(behavior)).handle;
}

PDEVICE_OBJECT Bus::PhysicalDeviceObject(const VirtualDevice& device) const {
    return device.State().physicalDevice;
}

PDEVICE_OBJECT Bus::HostControllerDeviceObject() const { return m_engine->m_hostController; }

std::u16string Bus::ControllerName() const { return m_engine->m_controllerName; }

void Bus::SetControllerIdentity(const ControllerIdentity& identity) {
    std::lock_guard<std::recursive_mutex> guard(m_engine->m_lock);
    // The current name is saved first, so any deviceName in the new identity is overwritten; an
    // identity naming another controller still ends up with the current m_controllerName.
    const std::u16string name = m_engine->m_controllerName;  // the device object keeps its name
    m_engine->m_identity = identity;
    m_engine->m_identity.deviceName = name;
}

ULONG Bus::CurrentFrame() const {
    std::lock_guard<std::recursive_mutex> guard(m_engine->m_lock);
    return m_engine->m_clock.CurrentFrame();
}

void Bus::PauseClock() {
    std::lock_guard<std::recursive_mutex> guard(m_engine->m_lock);
    m_engine->m_clock.Pause();
    // ClockChanged runs under the same lock, right after the pause or resume.
    m_engine->ClockChanged();
}

void Bus::ResumeClock() {
    std::lock_guard<std::recursive_mutex> guard(m_engine->m_lock);
    m_engine->m_clock.Resume();
    m_engine->ClockChanged();
}

void Bus::AdvanceClock(ULONG frames) { m_engine->AdvanceClock(frames); }

void Bus::StallCompletions(ULONG milliseconds) { m_engine->StallCompletions(milliseconds); }

bool Bus::WaitForCompletions(std::chrono::milliseconds hangGuard) {
    return m_engine->WaitForCompletions(hangGuard);
}

}  // namespace sim::usb
