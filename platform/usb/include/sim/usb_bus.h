// The simulated USB bus: a host controller (a named device object answering the controller
// identity request) and, per plugged virtual device, the physical device object a USB client
// driver sits on. The PDO answers every URB of the client interface, the controller name, the
// USBDI bus interface and the plug and play and power requests, as the Windows USB stack would.
//
// Bringing a device up under the driver (declare the bus before the plug and play manager, so
// that the driver's stack is removed before the bus deletes its device objects):
//
//     sim::usb::Bus bus;
//     sim::usb::VirtualDevice& device = bus.Plug(spec);          // spec: sim/usb_device_spec.h
//     sim::pnp::Manager pnp("brk7audio");
//     pnp.LoadDriver(DriverEntry);
//     sim::pnp::DeviceNode& node = pnp.AdoptPhysicalDevice(bus.PhysicalDeviceObject(device),
//                                                          "USB\\VID_1234&PID_5678\\0001");
//     pnp.AddDevice(node);
//     pnp.Start(node);
//
// Isochronous transfers run on the bus frame clock: 1 ms frames, 125 us microframes at high
// speed. The clock runs on the simulation's clock (sim/clock.h): in real time, or in virtual time
// where the bus thread is a simulated thread whose next event (the next frame, or the microframe
// a completion or a transfer end is due) is one the clock may jump to while the bus has
// transfers or a streaming interface; tests that need exact frame positions pause it and advance
// it by whole frames instead. A bus thread exchanges each packet with the device in its bus interval and
// completes transfers at DISPATCH_LEVEL, in submission order per pipe, once their frames passed.
// Device time runs with the clock: every bus interval ends for a device with a streaming
// interface selected (DeviceBehavior::IntervalEnded), packets or not.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "sim/virtual_usb_device.h"

namespace sim::usb {

struct ControllerIdentity {
    ULONG pciVendorId = 0x8086;
    ULONG pciDeviceId = 0x1E2D;
    ULONG pciRevision = 4;
    ULONG rootPorts = 2;
    USB_CONTROLLER_FLAVOR flavor = EHCI_Generic;
    ULONG featureFlags = 0;
    // The controller's device name; empty chooses "\Device\USBFDO-n", unique in the process.
    std::u16string deviceName;
};

struct BusOptions {
    ControllerIdentity controller;
    bool clockRunning = true;  // false: the frame clock stands until ResumeClock or AdvanceClock
    ULONG firstFrame = 0x400;  // the frame number the clock starts at
    // How far the controller's frame clock is off its nominal rate, in ppm against the
    // performance counter: a (micro)frame lasts its nominal length x (1 + ppm / 10^6) of
    // performance-counter time, in real and in virtual time (sim/clock.h). Within +-100000.
    LONG frameClockOffsetPpm = 0;
    // Scheduling lead: a controller needs a packet in its schedule this many microframes
    // before the packet's bus interval begins; a packet due sooner after its submission is
    // late (USBD_STATUS_ISO_NA_LATE_USBPORT) and never goes over the bus. Full speed: one frame
    // (the frame list entry is read as the frame starts); high speed: half a frame (the
    // controller's isochronous scheduling threshold plus the stack's own latency).
    ULONG fullSpeedLeadMicroframes = 8;
    ULONG highSpeedLeadMicroframes = 4;
    // Completion latency: a transfer completes this many microframes after its last interval
    // (interrupt and DPC latency of the host), and completions are delivered in batches of
    // whole multiples of completionBatchFrames frames (interrupt moderation); 0: none.
    ULONG completionLatencyMicroframes = 0;
    ULONG completionBatchFrames = 0;
};

class Bus {
public:
    explicit Bus(BusOptions options = {});
    // Disconnects every device (pending transfers complete as gone), stops the bus thread and
    // deletes the device objects; a driver still attached to a PDO is a bug check.
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    VirtualDevice& Plug(const DeviceSpec& spec, std::shared_ptr<DeviceBehavior> behavior = nullptr);
    PDEVICE_OBJECT PhysicalDeviceObject(const VirtualDevice& device) const;

    PDEVICE_OBJECT HostControllerDeviceObject() const;
    std::u16string ControllerName() const;
    // Takes effect for the next controller-information request.
    void SetControllerIdentity(const ControllerIdentity& identity);

    // The frame clock. CurrentFrame is what QueryBusTime reports.
    ULONG CurrentFrame() const;
    void PauseClock();
    void ResumeClock();
    // Paused clock only: moves it on by whole frames; returns when every packet of those frames
    // was exchanged and every transfer they finished has completed.
    void AdvanceClock(ULONG frames);
    // Returns when every completion queued so far (transfers, aborts, released requests) has
    // been delivered; false after the hang guard (real time). Completions held by latency or a
    // stall are delivered only as the clock moves on. This, AdvanceClock and the device's
    // WaitForHeldControl are simulation waits.
    bool WaitForCompletions(std::chrono::milliseconds hangGuard);
    // A stalled host: no completion is delivered for the next `milliseconds` of bus time
    // (10-50 ms for a system that is busy elsewhere); then everything due arrives in one batch,
    // still in order per pipe.
    void StallCompletions(ULONG milliseconds);

private:
    std::unique_ptr<BusEngine> m_engine;
};

}  // namespace sim::usb
