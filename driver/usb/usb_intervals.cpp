// Bus-speed arithmetic: which isochronous service intervals the driver supports and how many
// 1-ms frames a run of packets spans.
#include "usb_client.h"

namespace {

constexpr USHORT kUsb20 = 0x0200;
constexpr ULONG kMicroframesPerFrame = 8;
// Isochronous bInterval the driver keeps up with: below 5 at high speed (at most 2^(4-1) = 8
// microframes, one frame), below 16 at full speed.
constexpr UCHAR kHighSpeedIntervalLimit = 5;
constexpr UCHAR kFullSpeedIntervalLimit = 16;

}  // namespace

// USB 2.0 isochronous intervals are 2^(bInterval - 1) with bInterval 1..16; a device that
// reports 0 or more than 16 is read as the nearest valid value instead of an undefined shift.
ULONG CUSBCL::IntervalExponent(UCHAR interval) {
    if (interval < 1) return 0;
    if (interval > 16) return 15;
    return ULONG(interval) - 1;
}

bool CUSBCL::IsIntervalSupported(const USB_ENDPOINT_DESCRIPTOR* endpoint) const {
    if ((endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_ISOCHRONOUS) return true;
    return IsSupportedIsoInterval(endpoint->bInterval);
}

bool CUSBCL::IsSupportedIsoInterval(UCHAR interval) const {
    return interval < (IsHighSpeed() ? kHighSpeedIntervalLimit : kFullSpeedIntervalLimit);
}

ULONG CUSBCL::PipeInterval(const USBD_PIPE_INFORMATION* pipe) const {
    if (pipe->PipeType != UsbdPipeTypeIsochronous) return 0;
    // The encoding follows the release the device claims, not the speed it runs at.
    if (m_deviceDescriptor.bcdUSB >= kUsb20) return 1u << IntervalExponent(pipe->Interval);
    return pipe->Interval;
}

ULONG CUSBCL::FramesForPackets(ULONG packets, const USBD_PIPE_INFORMATION* pipe) const {
    if (pipe == nullptr) return 0;
    const ULONG busIntervals = PipeInterval(pipe) * packets;
    if (!IsHighSpeed()) return busIntervals;
    return (busIntervals + kMicroframesPerFrame - 1) / kMicroframesPerFrame;
}
