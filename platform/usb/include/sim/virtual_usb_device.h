// A virtual USB device on the simulated bus (see sim/usb_bus.h for bringing one up under a
// driver). The framework answers the standard requests from the device's descriptors; a
// DeviceBehavior (a device model, or a test) answers class and vendor requests and produces and
// consumes endpoint data. Faults are injected here, and everything that went over the bus for
// this device is in its request log.
//
// Threads: handlers are called one at a time, with the bus lock held, on the thread that sent
// the request (control, bulk, interrupt) or on the bus thread (isochronous packets and bus
// intervals; a thread that sends a request first brings the schedule up to the present, so it
// may run those too). They may call this class's methods (the lock is recursive) but must not
// wait for bus events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim/usb_device_spec.h"

namespace sim::usb {

class BusEngine;
struct DeviceState;

struct SetupPacket {
    UCHAR bmRequestType = 0;
    UCHAR bRequest = 0;
    USHORT wValue = 0;
    USHORT wIndex = 0;
    USHORT wLength = 0;

    bool In() const { return (bmRequestType & 0x80) != 0; }
    UCHAR Type() const { return bmRequestType & 0x60; }       // 0 standard, 0x20 class, 0x40 vendor
    UCHAR Recipient() const { return bmRequestType & 0x1F; }  // 0 device, 1 interface, 2 endpoint, 3 other
    bool operator==(const SetupPacket& other) const {
        return bmRequestType == other.bmRequestType && bRequest == other.bRequest &&
               wValue == other.wValue && wIndex == other.wIndex && wLength == other.wLength;
    }
};

enum class ControlResult { Ack, Stall };

// One packet of an isochronous, bulk or interrupt transfer as the device sees it.
struct PacketContext {
    UCHAR endpoint = 0;         // address, bit 7 set for IN
    Speed speed = Speed::Full;
    ULONGLONG busInterval = 0;  // absolute: frames at full speed, microframes at high speed
    ULONG frame = 0;            // the bus frame number (what StartFrame counts)
    // IN isochronous: the endpoint's maximum packet size (the device decides the length; a
    // packet longer than the host's buffer for it fails as babble); IN bulk or interrupt: the
    // transfer's room; OUT: the packet's byte count.
    ULONG maxBytes = 0;
};

// One bus interval (a frame at full speed, a microframe at high speed) that has just ended.
struct IntervalContext {
    Speed speed = Speed::Full;
    ULONGLONG busInterval = 0;  // absolute, as in PacketContext
    ULONG frame = 0;
};

// What a device model implements. Every method has a default: stall, no data, accept all.
class DeviceBehavior {
public:
    virtual ~DeviceBehavior() = default;
    // A class or vendor request on endpoint 0, or a standard request the framework does not
    // serve itself. IN: put at most setup.wLength bytes into `data` (it arrives empty); OUT:
    // `data` holds the host's wLength bytes.
    virtual ControlResult ControlRequest(const SetupPacket& setup, std::vector<UCHAR>& data) {
        return ControlResult::Stall;
    }
    virtual void ConfigurationSet(UCHAR configurationValue) {}
    virtual void InterfaceSet(UCHAR interfaceNumber, UCHAR alternateSetting) {}
    // An IN packet: write into data[0 .. packet.maxBytes) and return the bytes produced. More
    // than maxBytes, or more than the host's buffer holds, is babble: the packet fails with
    // USBD_STATUS_DATA_OVERRUN and its data is lost.
    virtual ULONG ProduceIn(const PacketContext& packet, UCHAR* data) { return 0; }
    // An OUT packet of packet.maxBytes bytes.
    virtual void ConsumeOut(const PacketContext& packet, const UCHAR* data) {}
    // Device time: called at the end of every bus interval, after that interval's packets,
    // while the device is connected and an interface with an isochronous endpoint is on a
    // non-zero alternate setting, whether or not the host sent packets in it.
    virtual void IntervalEnded(const IntervalContext& interval) {}
};

using SetupMatch = std::function<bool(const SetupPacket&)>;

// Per isochronous packet: an error status (length 0 unless given) or just a shorter length.
struct PacketFault {
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    std::optional<ULONG> length;
};
using PacketFaultRule = std::function<std::optional<PacketFault>(const PacketContext&)>;

// One request as it completed on the bus.
struct BusEvent {
    USHORT urbFunction = 0;
    bool hasSetup = false;  // a control transfer went to the device (also for SET_CONFIGURATION,
    SetupPacket setup;      // SET_INTERFACE, CLEAR_FEATURE and descriptor reads)
    UCHAR endpoint = 0;     // pipe requests and transfers
    ULONG requestedBytes = 0;
    ULONG transferredBytes = 0;
    ULONG startFrame = 0;     // isochronous
    ULONGLONG submittedMicroframe = 0;  // isochronous: the bus microframe in which the host submitted it
    ULONG packets = 0;        // isochronous
    ULONG errorPackets = 0;   // isochronous
    USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    // Select configuration: (interface, alternate setting) in request order; select interface: one.
    std::vector<std::pair<UCHAR, UCHAR>> interfaces;
    UCHAR configurationValue = 0;  // select configuration (0: unconfigured)
};

// Counters of one endpoint since plug-in.
struct EndpointCounters {
    ULONG transfers = 0;
    ULONG packets = 0;       // packets exchanged with the device
    ULONGLONG bytes = 0;
    ULONG errorPackets = 0;  // injected failures, babble
    ULONG babblePackets = 0;  // IN packets longer than the host's buffer or the endpoint's maximum
    ULONG latePackets = 0;   // never on the bus: their frames had passed
};

class VirtualDevice {
public:
    VirtualDevice(BusEngine& bus, DeviceState& state) : m_bus(bus), m_state(state) {}
    VirtualDevice(const VirtualDevice&) = delete;
    VirtualDevice& operator=(const VirtualDevice&) = delete;

    // The device model; null leaves only the standard requests. Kept alive by the device.
    void SetBehavior(std::shared_ptr<DeviceBehavior> behavior);
    const DescriptorSet& Descriptors() const;
    Speed BusSpeed() const;

    // Faults. Rules apply until ClearFaults, in the order added; the first match decides.
    // Matching control requests (standard ones included) answer with a stall.
    void StallControl(SetupMatch match);
    // Matching IN control requests return at most maxBytes (a short answer, success).
    void LimitControlIn(SetupMatch match, ULONG maxBytes);
    // Matching control requests stay pending (the IRP returns STATUS_PENDING) until released.
    void HoldControl(SetupMatch match);
    size_t HeldControlCount() const;
    // Waits until `count` requests are held; false after the hang guard (a test failure).
    bool WaitForHeldControl(size_t count, std::chrono::milliseconds hangGuard) const;
    // Answers every held request now, as the device would at this moment (completion happens on
    // the bus thread at DISPATCH_LEVEL).
    void ReleaseHeldControl();
    // Isochronous packets: the rule decides per packet.
    void SetPacketFaults(PacketFaultRule rule);
    void ClearFaults();

    // Surprise unplug: pending transfers and held requests complete with USBD_STATUS_DEVICE_GONE
    // and every later request fails the same way. The physical device object stays until the
    // bus goes away, as Windows keeps a PDO until its stack is removed.
    void Disconnect();
    bool Connected() const;

    // What went over the bus, in completion order.
    std::vector<BusEvent> RequestLog() const;
    // Only the control transfers of the log, setup packets in order.
    std::vector<SetupPacket> ControlLog() const;
    void ClearRequestLog();

    UCHAR ConfigurationValue() const;  // 0 while unconfigured
    std::optional<UCHAR> AlternateSetting(UCHAR interfaceNumber) const;  // selected interfaces only
    EndpointCounters Counters(UCHAR endpointAddress) const;
    ULONG PendingTransfers() const;  // isochronous, bulk and interrupt, not yet completed
    // References the driver holds on the bus interface it queried (InterfaceReference minus
    // InterfaceDereference).
    LONG BusInterfaceReferences() const;

    DeviceState& State() const { return m_state; }

private:
    BusEngine& m_bus;
    DeviceState& m_state;
};

}  // namespace sim::usb
