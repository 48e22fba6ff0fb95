// What the bus keeps per plugged device. Every field is guarded by the bus lock.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "sim/virtual_usb_device.h"

namespace sim::usb {

// An isochronous transfer in the schedule. Packet k is on the bus in microframe
// firstMicroframe + k * stride, where stride is the pipe's period in microframes.
struct Transfer {
    PIRP irp;
    PURB urb;
    PUCHAR buffer;
    ULONGLONG firstMicroframe;
    ULONG packets;
    ULONG nextPacket;  // the first packet not yet exchanged with the device
    ULONGLONG submittedMicroframe;  // when the host handed the transfer over
};

struct Pipe {
    USBD_PIPE_HANDLE handle;
    UCHAR interfaceNumber;
    USB_ENDPOINT_DESCRIPTOR endpoint;  // copied from the selected configuration
    ULONG maximumPacketSize;           // bytes per bus interval, extra transactions included
    ULONG strideMicroframes;           // isochronous: microframes between packets
    std::deque<Transfer> transfers;    // pending isochronous transfers, submission order
    // Where the next as-soon-as-possible transfer starts; none while the stream is idle.
    bool streaming = false;
    ULONGLONG nextMicroframe = 0;
    ULONGLONG idleSince = 0;  // microframe the last transfer ended

    bool In() const { return (endpoint.bEndpointAddress & 0x80) != 0; }
    UCHAR Type() const { return endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK; }
};

struct SelectedInterface {
    UCHAR alternateSetting;
    USBD_INTERFACE_HANDLE handle;
    std::vector<std::unique_ptr<Pipe>> pipes;
};

struct ControlFault {
    enum class Kind { Stall, Limit, Hold } kind;
    SetupMatch match;
    ULONG maxBytes;
};

class BusEngine;

struct DeviceState {
    BusEngine* bus = nullptr;
    PDEVICE_OBJECT physicalDevice = nullptr;
    DescriptorSet descriptors;
    Speed speed = Speed::Full;
    std::vector<USHORT> languages;
    std::map<UCHAR, std::u16string> strings;
    std::shared_ptr<DeviceBehavior> behavior;
    bool connected = true;

    std::vector<ControlFault> controlFaults;
    PacketFaultRule packetFaults;
    std::vector<PIRP> held;  // control requests held pending, oldest first

    std::vector<BusEvent> log;
    std::map<UCHAR, EndpointCounters> counters;
    LONG busInterfaceReferences = 0;

    // The selected configuration: a copy of the descriptor set the client selected with.
    UCHAR configurationValue = 0;
    USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
    std::vector<UCHAR> configuration;
    std::map<UCHAR, SelectedInterface> interfaces;
    // Per interface number: isochronous transfers taken off the schedule whose completion
    // routines have not returned yet.
    std::map<UCHAR, ULONG> transfersInCompletion;

    std::unique_ptr<VirtualDevice> handle;

    Pipe* FindPipe(USBD_PIPE_HANDLE pipeHandle) {
        for (auto& [number, interface] : interfaces) {
            for (auto& pipe : interface.pipes) {
                if (pipe->handle == pipeHandle) return pipe.get();
            }
        }
        return nullptr;
    }
    // Device time runs: connected, and an interface with an isochronous endpoint is on a
    // non-zero alternate setting.
    bool Streaming() const {
        if (!connected) return false;
        for (const auto& [number, interface] : interfaces) {
            if (interface.alternateSetting == 0) continue;
            for (const auto& pipe : interface.pipes) {
                if (pipe->Type() == USB_ENDPOINT_TYPE_ISOCHRONOUS) return true;
            }
        }
        return false;
    }
    ULONG PendingTransfers() const {
        ULONG count = 0;
        for (const auto& [number, interface] : interfaces) {
            for (const auto& pipe : interface.pipes) count += ULONG(pipe->transfers.size());
        }
        return count;
    }
};

}  // namespace sim::usb
