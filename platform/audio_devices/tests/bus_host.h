// A minimal USB host for the device tests: plugs a profile into a simulated bus (by default with
// a paused frame clock), configures it, and exchanges control requests and isochronous transfers
// through the physical device object, as a client driver would.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "km/sync.h"
#include "sim/audio_device.h"

namespace sim::audio::testing {

using Packets = std::vector<std::vector<UCHAR>>;

class BusHost {
public:
    static usb::BusOptions PausedClock() { return usb::BusOptions{{}, false, 0x400}; }
    explicit BusHost(const AudioProfile& profile, const usb::BusOptions& options = PausedClock());
    ~BusHost();

    AudioDevice& Audio() { return *m_device.audio; }
    usb::VirtualDevice& Usb() { return m_device.usb; }
    PDEVICE_OBJECT Pdo() { return m_bus.PhysicalDeviceObject(m_device.usb); }
    // The pipe of an endpoint of the configuration or of a selected alternate setting.
    const USBD_PIPE_INFORMATION& Pipe(UCHAR endpoint) const { return m_pipes.at(endpoint); }

    NTSTATUS Control(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex, std::vector<UCHAR>& data);
    NTSTATUS SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting);

    // Queues an isochronous transfer (as soon as possible, right after the endpoint's previous
    // one); returns its index for Received. OUT: one packet per element. IN: `count` packets
    // of `room` bytes each.
    size_t QueueOut(UCHAR endpoint, const Packets& packets);
    size_t QueueIn(UCHAR endpoint, ULONG count, ULONG room);
    // Runs the frame clock until every queued transfer completed; true when all of them
    // succeeded (false also after a hang guard).
    bool RunUntilComplete();
    // Moves the frame clock on with nothing new queued: device time runs on.
    void AdvanceFrames(ULONG frames) { m_bus.AdvanceClock(frames); }
    // The packets an IN transfer received, each cut to its length.
    const Packets& Received(size_t transfer) const;
    USBD_STATUS TransferStatus(size_t transfer) const;

private:
    struct Transfer;

    NTSTATUS Submit(PURB urb, PKEVENT event, PIO_STATUS_BLOCK status);
    NTSTATUS SubmitAndWait(PURB urb);
    void RememberPipes(const USBD_INTERFACE_INFORMATION& information);
    size_t Queue(UCHAR endpoint, std::vector<ULONG> lengths, const Packets* out, ULONG room);

    usb::Bus m_bus;
    PluggedAudioDevice m_device;
    USBD_CONFIGURATION_HANDLE m_configuration = nullptr;
    std::map<UCHAR, USBD_PIPE_INFORMATION> m_pipes;
    std::vector<std::unique_ptr<Transfer>> m_transfers;
};

}  // namespace sim::audio::testing
