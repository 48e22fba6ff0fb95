// Isochronous transfers on the frame clock: admission (start frame, late packets), the packet
// exchange with the device in each packet's bus interval, and retirement in submission order.
#include <algorithm>
#include <cstring>

#include "bus_engine.h"
#include "control_requests.h"
#include "usbd_status.h"

namespace sim::usb {
namespace {

// Per-transfer packet limits: the full-speed or high-speed limit is chosen by the device's speed
// when the transfer is admitted.
constexpr ULONG kMaxPacketsFullSpeed = 255;
constexpr ULONG kMaxPacketsHighSpeed = 1024;
// An idle stream's first as-soon-as-possible transfer starts this many frames after the current
// one: the controller needs the schedule written before the frame begins.
constexpr ULONGLONG kIdleStartLeadFrames = 2;
// A stream that saw no transfer for this many frames starts over as idle.
constexpr ULONGLONG kStreamResetFrames = 1024;

// Example: firstMicroframe 800, stride 2, packet 3 → microframe 806.
ULONGLONG PacketMicroframe(const Pipe& pipe, const Transfer& transfer, ULONG index) {
    return transfer.firstMicroframe + ULONGLONG(index) * pipe.strideMicroframes;
}

// The microframe after the bus interval of the transfer's last packet.
ULONGLONG EndMicroframe(const DeviceState& device, const Pipe& pipe, const Transfer& transfer) {
    // A full-speed packet occupies its whole frame of 8 microframes; a high-speed one occupies one
    // microframe. For example, at full speed with first 800, stride 8 and 4 packets, the last
    // packet is at 824 and the transfer ends at 832.
    const ULONGLONG intervalLength = device.speed == Speed::High ? 1 : kMicroframesPerFrame;
    return PacketMicroframe(pipe, transfer, transfer.packets - 1) + intervalLength;
}

// Bytes between this packet's offset and the next one's (the last: to the buffer's end).
ULONG PacketRoom(const _URB_ISOCH_TRANSFER& request, ULONG index) {
    // ValidLayout has already checked that each offset is at most the next boundary, so this
    // subtraction cannot wrap. Offsets 0 and 192 in a 384-byte buffer give 192 bytes each.
    const ULONG end = index + 1 < request.NumberOfPackets ? request.IsoPacket[index + 1].Offset
                                                          : request.TransferBufferLength;
    return end - request.IsoPacket[index].Offset;
}

// Offsets must not decrease, and the last one must not pass the buffer's length. Only OUT packets
// are limited to maximumPacketSize, since the device sizes an IN packet itself.
bool ValidLayout(const _URB_ISOCH_TRANSFER& request, const Pipe& pipe) {
    for (ULONG i = 0; i < request.NumberOfPackets; ++i) {
        const ULONG end = i + 1 < request.NumberOfPackets ? request.IsoPacket[i + 1].Offset
                                                          : request.TransferBufferLength;
        if (request.IsoPacket[i].Offset > end) return false;
        if (!pipe.In() && end - request.IsoPacket[i].Offset > pipe.maximumPacketSize) return false;
    }
    return true;
}

bool IsError(USBD_STATUS status) { return USBD_ERROR(status); }

// Lock held: the transfer's result, logged and queued for completion.
void FinishTransfer(BusEngine& bus, DeviceState& device, Pipe& pipe, Transfer& transfer,
                    USBD_STATUS forcedStatus) {
    _URB_ISOCH_TRANSFER& request = transfer.urb->UrbIsochronousTransfer;
    ULONG errors = 0;
    ULONG bytes = 0;
    for (ULONG i = 0; i < transfer.packets; ++i) {
        if (IsError(request.IsoPacket[i].Status)) ++errors;
        bytes += request.IsoPacket[i].Length;
    }
    request.ErrorCount = errors;
    USBD_STATUS status = forcedStatus;
    // A transfer that would otherwise succeed but has every packet failed, for example all of them
    // late, reports ISOCH_REQUEST_FAILED instead.
    if (status == USBD_STATUS_SUCCESS && errors == transfer.packets) status = USBD_STATUS_ISOCH_REQUEST_FAILED;
    BusEvent event;
    event.urbFunction = URB_FUNCTION_ISOCH_TRANSFER;
    event.endpoint = pipe.endpoint.bEndpointAddress;
    event.requestedBytes = request.TransferBufferLength;
    event.transferredBytes = bytes;
    event.startFrame = request.StartFrame;
    event.submittedMicroframe = transfer.submittedMicroframe;
    event.packets = transfer.packets;
    event.errorPackets = errors;
    event.usbdStatus = status;
    event.status = NtStatusForUsbd(status);
    LogEvent(device, event);
    ++device.counters[event.endpoint].transfers;
    bus.QueueIsochCompletion(device, pipe.interfaceNumber, transfer.irp, transfer.urb, status,
                             EndMicroframe(device, pipe, transfer));
}

}  // namespace

// Validates the request, picks the start microframe, marks packets that are already too late, and
// appends the transfer to the pipe's schedule. Once queued, it returns PENDING with the flag set.
// Every rejection returns its status with the flag clear.
UrbOutcome IsochronousTransfer(BusEngine& bus, DeviceState& device, PIRP irp, PURB urb) {
    _URB_ISOCH_TRANSFER& request = urb->UrbIsochronousTransfer;
    Pipe* pipe = device.FindPipe(request.PipeHandle);
    if (pipe == nullptr) return {USBD_STATUS_INVALID_PIPE_HANDLE, false};
    if (pipe->Type() != USB_ENDPOINT_TYPE_ISOCHRONOUS) return {USBD_STATUS_INVALID_PARAMETER, false};
    const ULONG packets = request.NumberOfPackets;
    const ULONG limit = device.speed == Speed::High ? kMaxPacketsHighSpeed : kMaxPacketsFullSpeed;
    // At high speed a transfer covers whole frames (unless one packet spans several).
    const ULONG packetsPerFrame = pipe->strideMicroframes < kMicroframesPerFrame
                                      ? ULONG(kMicroframesPerFrame / pipe->strideMicroframes)
                                      : 1;
    // The URB's length must also be large enough to hold the IsoPacket array for `packets`
    // entries.
    if (packets == 0 || packets > limit || packets % packetsPerFrame != 0 ||
        urb->UrbHeader.Length < GET_ISO_URB_SIZE(packets)) {
        return {USBD_STATUS_INVALID_PARAMETER, false};
    }
    const PUCHAR buffer = TransferBufferOf(request.TransferBuffer, request.TransferBufferMDL,
                                           request.TransferBufferLength, "URB_FUNCTION_ISOCH_TRANSFER");
    // A zero-length transfer may come without a buffer.
    if ((request.TransferBufferLength != 0 && buffer == nullptr) || !ValidLayout(request, *pipe)) {
        return {USBD_STATUS_INVALID_PARAMETER, false};
    }
    const ULONGLONG now = bus.m_clock.NowMicroframe();
    const ULONGLONG currentFrame = now / kMicroframesPerFrame;
    // An idle stream that has had no transfer for more than 1024 frames forgets its position, so
    // its next as-soon-as-possible transfer is placed as if the stream were new.
    if (pipe->streaming && pipe->transfers.empty() &&
        now - pipe->idleSince > kStreamResetFrames * kMicroframesPerFrame) {
        pipe->streaming = false;
    }
    ULONGLONG first;
    if (request.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        // A running stream continues right where the previous transfer ended. An idle one starts
        // on a frame boundary two frames ahead: in frame 100 that is microframe 816.
        first = pipe->streaming ? pipe->nextMicroframe
                                : (currentFrame + kIdleStartLeadFrames) * kMicroframesPerFrame;
    } else {
        // The difference of two 32-bit frame numbers is read as signed, so a start frame just
        // across the wrap still counts as near. A rejected request is logged but never scheduled.
        const LONG distance = LONG(request.StartFrame - ULONG(currentFrame));
        if (distance <= -LONG(USBD_ISO_START_FRAME_RANGE) || distance >= LONG(USBD_ISO_START_FRAME_RANGE)) {
            BusEvent event;
            event.urbFunction = URB_FUNCTION_ISOCH_TRANSFER;
            event.endpoint = pipe->endpoint.bEndpointAddress;
            event.startFrame = request.StartFrame;
            event.submittedMicroframe = now;
            event.packets = packets;
            event.usbdStatus = USBD_STATUS_BAD_START_FRAME;
            event.status = NtStatusForUsbd(event.usbdStatus);
            LogEvent(device, event);
            return {USBD_STATUS_BAD_START_FRAME, false};
        }
        // The start may lie in the past within the allowed range; the loop below marks those
        // packets late.
        first = (currentFrame + distance) * kMicroframesPerFrame;
    }
    Transfer transfer{irp, urb, buffer, first, packets, 0, now};
    // StartFrame reports back the frame actually used, including for as-soon-as-possible
    // transfers.
    request.StartFrame = ULONG(first / kMicroframesPerFrame);
    request.ErrorCount = 0;
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    EndpointCounters& counters = device.counters[pipe->endpoint.bEndpointAddress];
    // Packets due before the controller could put them into its schedule never reach the bus.
    const ULONGLONG scheduled = now + bus.LeadMicroframes(device.speed);
    while (transfer.nextPacket < packets && PacketMicroframe(*pipe, transfer, transfer.nextPacket) < scheduled) {
        request.IsoPacket[transfer.nextPacket].Status = USBD_STATUS_ISO_NA_LATE_USBPORT;
        request.IsoPacket[transfer.nextPacket].Length = 0;
        ++transfer.nextPacket;
        ++counters.latePackets;
    }
    pipe->streaming = true;
    // The next as-soon-as-possible start follows this whole transfer, late packets included. For
    // example, first 816 with 8 packets at stride 1 gives 824.
    pipe->nextMicroframe = first + ULONGLONG(packets) * pipe->strideMicroframes;
    pipe->transfers.push_back(transfer);
    // Notifies m_changed's waiters that a transfer has been added to the schedule.
    bus.m_changed.NotifyAll();
    return {USBD_STATUS_PENDING, true};
}

// Exchanges packet `index` with the device in its bus interval. busInterval is the microframe at
// high speed and the frame at full speed.
void ExchangeIsochPacket(BusEngine& bus, DeviceState& device, Pipe& pipe, Transfer& transfer, ULONG index) {
    _URB_ISOCH_TRANSFER& request = transfer.urb->UrbIsochronousTransfer;
    USBD_ISO_PACKET_DESCRIPTOR& descriptor = request.IsoPacket[index];
    const ULONG room = PacketRoom(request, index);
    const ULONGLONG microframe = PacketMicroframe(pipe, transfer, index);
    PacketContext packet;
    packet.endpoint = pipe.endpoint.bEndpointAddress;
    packet.speed = device.speed;
    packet.busInterval = device.speed == Speed::High ? microframe : microframe / kMicroframesPerFrame;
    packet.frame = ULONG(microframe / kMicroframesPerFrame);
    // The device sizes an IN packet itself, up to the endpoint's maximum.
    packet.maxBytes = pipe.In() ? pipe.maximumPacketSize : room;
    // packetFaults may be empty; in that case the packet has no fault.
    const std::optional<PacketFault> fault = device.packetFaults ? device.packetFaults(packet) : std::nullopt;
    PUCHAR data = transfer.buffer + descriptor.Offset;
    EndpointCounters& counters = device.counters[packet.endpoint];
    ++counters.packets;
    ULONG length = packet.maxBytes;
    if (pipe.In()) {
        // An IN packet leaves the device even when it is then lost on the wire.
        bus.m_inPacket.resize(packet.maxBytes);
        length = device.behavior ? device.behavior->ProduceIn(packet, bus.m_inPacket.data()) : 0;
    }
    // An error fault keeps only `fault->length` bytes (default 0), capped at the host's room. For
    // IN, no more is copied than the device actually produced.
    if (fault && IsError(fault->status)) {
        // Lost on the wire: an OUT packet never arrived.
        descriptor.Status = fault->status;
        descriptor.Length = std::min(fault->length.value_or(0), room);
        if (pipe.In()) memcpy(data, bus.m_inPacket.data(), std::min(descriptor.Length, length));
        ++counters.errorPackets;
        counters.bytes += descriptor.Length;
        return;
    }
    if (pipe.In()) {
        // Babble: the device produced more than the endpoint allows or more than the host's room.
        // Only what fits is copied, and the packet fails with length 0.
        if (length > packet.maxBytes || length > room) {
            // Babble: the controller stops at the end of the host's buffer and fails the packet.
            memcpy(data, bus.m_inPacket.data(), std::min({length, room, packet.maxBytes}));
            descriptor.Status = USBD_STATUS_DATA_OVERRUN;
            descriptor.Length = 0;
            ++counters.errorPackets;
            ++counters.babblePackets;
            return;
        }
        // A successful fault that carries a length shortens the packet without failing it.
        if (fault && fault->length) length = std::min(length, *fault->length);
        memcpy(data, bus.m_inPacket.data(), length);
    } else {
        if (fault && fault->length) length = std::min(length, *fault->length);
        // The device sees the possibly shortened OUT length through maxBytes.
        packet.maxBytes = length;
        if (device.behavior) device.behavior->ConsumeOut(packet, data);
    }
    descriptor.Status = USBD_STATUS_SUCCESS;
    descriptor.Length = length;
    counters.bytes += length;
}

// The earliest packet not yet exchanged across all devices and pipes, or ~0 when none is waiting.
ULONGLONG BusEngine::NextPacketMicroframe() const {
    ULONGLONG next = ~0ull;
    for (const auto& device : m_devices) {
        for (const auto& [number, interface] : device->interfaces) {
            for (const auto& pipe : interface.pipes) {
                for (const Transfer& transfer : pipe->transfers) {
                    if (transfer.nextPacket < transfer.packets) {
                        next = std::min(next, PacketMicroframe(*pipe, transfer, transfer.nextPacket));
                    }
                }
            }
        }
    }
    return next;
}

// Only each pipe's head counts, because transfers retire strictly in submission order.
ULONGLONG BusEngine::NextTransferEndMicroframe() const {
    ULONGLONG next = ~0ull;
    for (const auto& device : m_devices) {
        for (const auto& [number, interface] : device->interfaces) {
            for (const auto& pipe : interface.pipes) {
                if (pipe->transfers.empty()) continue;
                next = std::min(next, EndMicroframe(*device, *pipe, pipe->transfers.front()));
            }
        }
    }
    return next;
}

// Each transfer exchanges at most one packet per call: the one due exactly at `microframe`. The
// post-increment then advances it.
void BusEngine::ExchangePacketsAt(ULONGLONG microframe) {
    for (auto& device : m_devices) {
        for (auto& [number, interface] : device->interfaces) {
            for (auto& pipe : interface.pipes) {
                for (Transfer& transfer : pipe->transfers) {
                    if (transfer.nextPacket < transfer.packets &&
                        PacketMicroframe(*pipe, transfer, transfer.nextPacket) == microframe) {
                        ExchangeIsochPacket(*this, *device, *pipe, transfer, transfer.nextPacket++);
                    }
                }
            }
        }
    }
}

void BusEngine::EndIntervalsAt(ULONGLONG microframe) {
    // True on the last microframe of a frame, for example 807 (807 % 8 = 7).
    const bool frameEnds = microframe % kMicroframesPerFrame == kMicroframesPerFrame - 1;
    for (auto& device : m_devices) {
        // Only streaming devices with a behavior are told their time passed. High-speed devices
        // hear every microframe; full-speed devices hear only at the end of each frame.
        if (!device->behavior || !device->Streaming()) continue;
        const bool high = device->speed == Speed::High;
        if (!high && !frameEnds) continue;
        IntervalContext interval;
        interval.speed = device->speed;
        interval.frame = ULONG(microframe / kMicroframesPerFrame);
        interval.busInterval = high ? microframe : interval.frame;
        device->behavior->IntervalEnded(interval);
    }
}

void BusEngine::RetireFinished(ULONGLONG nowMicroframe) {
    for (auto& device : m_devices) {
        for (auto& [number, interface] : device->interfaces) {
            for (auto& pipe : interface.pipes) {
                while (!pipe->transfers.empty()) {
                    Transfer& head = pipe->transfers.front();
                    const ULONGLONG end = EndMicroframe(*device, *pipe, head);
                    // The head must have exchanged every packet and its end must have passed. A
                    // later transfer never retires before the head.
                    if (head.nextPacket < head.packets || end > nowMicroframe) break;
                    // Recorded so the stream-reset check in IsochronousTransfer can measure the
                    // idle time.
                    pipe->idleSince = end;
                    FinishTransfer(*this, *device, *pipe, head, USBD_STATUS_SUCCESS);
                    pipe->transfers.pop_front();
                }
            }
        }
    }
}

void BusEngine::RunSchedule(ULONGLONG nowMicroframe) {
    // Interval by interval across all devices, so that a device sees its endpoints' packets and
    // its own time in bus order whatever the real-time batching.
    for (ULONGLONG at = m_processedMicroframe; at < nowMicroframe;) {
        ULONGLONG next = NextPacketMicroframe();
        for (const auto& device : m_devices) {
            if (!device->Streaming()) continue;
            // A streaming full-speed device's next event is the last microframe of the current
            // frame: at 805, 805 | 7 = 807. For a high-speed device it is `at` itself.
            const ULONGLONG end = device->speed == Speed::High ? at : at | (kMicroframesPerFrame - 1);
            next = std::min(next, end);
        }
        // Events at nowMicroframe or later wait for a later call, which resumes from
        // m_processedMicroframe.
        if (next >= nowMicroframe) break;
        ExchangePacketsAt(next);
        EndIntervalsAt(next);
        at = next + 1;
    }
    RetireFinished(nowMicroframe);
    // std::max keeps the processed mark from moving backwards if a smaller time is passed in.
    m_processedMicroframe = std::max(m_processedMicroframe, nowMicroframe);
}

// Finds the device that owns this pipe by comparing pipe pointers. Every packet not yet exchanged
// gets `status` with zero length, and each transfer finishes with `status` forced.
void BusEngine::FlushPipe(Pipe& pipe, USBD_STATUS status) {
    DeviceState* owner = nullptr;
    for (auto& device : m_devices) {
        if (device->FindPipe(pipe.handle) == &pipe) owner = device.get();
    }
    for (Transfer& transfer : pipe.transfers) {
        _URB_ISOCH_TRANSFER& request = transfer.urb->UrbIsochronousTransfer;
        for (ULONG i = transfer.nextPacket; i < transfer.packets; ++i) {
            request.IsoPacket[i].Status = status;
            request.IsoPacket[i].Length = 0;
        }
        FinishTransfer(*this, *owner, pipe, transfer, status);
    }
    pipe.transfers.clear();
    // The stream becomes idle, so the next as-soon-as-possible transfer starts two frames ahead.
    pipe.streaming = false;
}

// Flushes every pipe of every selected interface, then completes held control requests with
// `status`. Each URB is read from Argument1 of its IRP's current stack location.
void BusEngine::FlushDevice(DeviceState& device, USBD_STATUS status) {
    for (auto& [number, interface] : device.interfaces) {
        for (auto& pipe : interface.pipes) FlushPipe(*pipe, status);
    }
    for (PIRP irp : device.held) {
        auto urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
        QueueUrbCompletion(irp, urb, status);
    }
    device.held.clear();
    m_changed.NotifyAll();
}

}  // namespace sim::usb
