/*
 * Gives tests a control surface over one device's state, which the bus owns as m_state. Every
 * method locks the bus's recursive mutex, the same lock ReleaseHeldControl holds while it
 * re-executes URBs, so test-side changes are serialized with request execution. Control fault
 * rules only accumulate until ClearFaults. A request that matches a Hold rule sits in m_state.held
 * until ReleaseHeldControl runs it again or Disconnect fails it. The log, configuration, alternate
 * settings and endpoint counters are read back by value under the same lock.
 */
#include "sim/virtual_usb_device.h"

#include "bus_engine.h"

namespace sim::usb {

using Guard = std::lock_guard<std::recursive_mutex>;

void VirtualDevice::SetBehavior(std::shared_ptr<DeviceBehavior> behavior) {
    // The swap happens under the bus lock, so a URB being executed under that lock never sees the
    // behavior change partway through.
    Guard guard(m_bus.m_lock);
    m_state.behavior = std::move(behavior);
}

const DescriptorSet& VirtualDevice::Descriptors() const { return m_state.descriptors; }

Speed VirtualDevice::BusSpeed() const { return m_state.speed; }

void VirtualDevice::StallControl(SetupMatch match) {
    Guard guard(m_bus.m_lock);
    // Rules are appended rather than replaced, so several stalls, limits and holds can be active
    // at once. The third field is the byte limit; only Limit rules use it, so Stall and Hold pass
    // 0.
    m_state.controlFaults.push_back({ControlFault::Kind::Stall, std::move(match), 0});
}

void VirtualDevice::LimitControlIn(SetupMatch match, ULONG maxBytes) {
    Guard guard(m_bus.m_lock);
    // maxBytes caps how much IN data a matching request returns. With a limit of 2, a 4-byte
    // language-table read comes back as just {4, 3}.
    m_state.controlFaults.push_back({ControlFault::Kind::Limit, std::move(match), maxBytes});
}

void VirtualDevice::HoldControl(SetupMatch match) {
    Guard guard(m_bus.m_lock);
    m_state.controlFaults.push_back({ControlFault::Kind::Hold, std::move(match), 0});
}

size_t VirtualDevice::HeldControlCount() const {
    Guard guard(m_bus.m_lock);
    return m_state.held.size();
}

bool VirtualDevice::WaitForHeldControl(size_t count, std::chrono::milliseconds hangGuard) const {
    // WaitUntil is handed the lock itself, so this must be a unique_lock rather than a Guard. The
    // deadline is hangGuard from now, and the method returns whatever WaitUntil returns.
    std::unique_lock<std::recursive_mutex> lock(m_bus.m_lock);
    return m_bus.WaitUntil(lock, [&] { return m_state.held.size() >= count; }, "VirtualDevice::WaitForHeldControl",
                           std::chrono::steady_clock::now() + hangGuard);
}

void VirtualDevice::ReleaseHeldControl() {
    Guard guard(m_bus.m_lock);
    std::vector<PIRP> held;
    // Swapping the list out empties m_state.held before any URB is re-executed. A request that is
    // held again is therefore pushed to the fresh member list and not to the vector being
    // iterated.
    held.swap(m_state.held);
    for (PIRP irp : held) {
        // The URB is recovered from Argument1 of the IRP's current stack location, where the
        // internal submit carries it.
        auto urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
        const UrbOutcome outcome = ExecuteUrb(m_bus, m_state, irp, urb, false);
        // A pending outcome means the engine still owns the IRP. Otherwise the completion is
        // queued with the USBD status the engine produced.
        if (!outcome.pending) m_bus.QueueUrbCompletion(irp, urb, outcome.usbd);
    }
}

void VirtualDevice::SetPacketFaults(PacketFaultRule rule) {
    Guard guard(m_bus.m_lock);
    m_state.packetFaults = std::move(rule);
}

void VirtualDevice::ClearFaults() {
    Guard guard(m_bus.m_lock);
    m_state.controlFaults.clear();
    // Clears both the control rules and the packet-fault rule. Requests already held, the behavior
    // and the logs are left as they are.
    m_state.packetFaults = nullptr;
}

void VirtualDevice::Disconnect() {
    Guard guard(m_bus.m_lock);
    m_state.connected = false;
    // connected is cleared before the flush. Outstanding requests, held ones included, then fail
    // with USBD_STATUS_DEVICE_GONE, and the tests show later requests failing the same way.
    m_bus.FlushDevice(m_state, USBD_STATUS_DEVICE_GONE);
}

bool VirtualDevice::Connected() const {
    Guard guard(m_bus.m_lock);
    return m_state.connected;
}

std::vector<BusEvent> VirtualDevice::RequestLog() const {
    Guard guard(m_bus.m_lock);
    return m_state.log;
}

std::vector<SetupPacket> VirtualDevice::ControlLog() const {
    Guard guard(m_bus.m_lock);
    std::vector<SetupPacket> setups;
    // Keeps only events that carried a setup packet, in log order, so the result counts control
    // transfers and nothing else.
    for (const BusEvent& event : m_state.log) {
        if (event.hasSetup) setups.push_back(event.setup);
    }
    return setups;
}

void VirtualDevice::ClearRequestLog() {
    Guard guard(m_bus.m_lock);
    m_state.log.clear();
}

UCHAR VirtualDevice::ConfigurationValue() const {
    Guard guard(m_bus.m_lock);
    return m_state.configurationValue;
}

std::optional<UCHAR> VirtualDevice::AlternateSetting(UCHAR interfaceNumber) const {
    Guard guard(m_bus.m_lock);
    // An interface number is present only while a configuration has set it up. After
    // unconfiguring, every lookup returns nullopt.
    const auto found = m_state.interfaces.find(interfaceNumber);
    if (found == m_state.interfaces.end()) return std::nullopt;
    return found->second.alternateSetting;
}

EndpointCounters VirtualDevice::Counters(UCHAR endpointAddress) const {
    Guard guard(m_bus.m_lock);
    const auto found = m_state.counters.find(endpointAddress);
    // An endpoint that has seen no traffic reads as zeroed counters rather than an error.
    return found == m_state.counters.end() ? EndpointCounters{} : found->second;
}

ULONG VirtualDevice::PendingTransfers() const {
    Guard guard(m_bus.m_lock);
    return m_state.PendingTransfers();
}

LONG VirtualDevice::BusInterfaceReferences() const {
    Guard guard(m_bus.m_lock);
    return m_state.busInterfaceReferences;
}

}  // namespace sim::usb
