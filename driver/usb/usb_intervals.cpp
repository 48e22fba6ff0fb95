// Bus-speed arithmetic: which isochronous service intervals the driver supports, how many
// packets of a pipe fill a frame and how many 1-ms frames a run of packets spans.
#include "usb_client.h"

namespace {

constexpr USHORT kUsb20 = 0x0200;
// Isochronous bInterval the driver keeps up with: below 5 at high speed (at most 2^(4-1) = 8
// microframes, one frame), below 16 at full speed.
constexpr UCHAR kHighSpeedIntervalLimit = 5;
constexpr UCHAR kFullSpeedIntervalLimit = 16;
// The exponent of a period of one frame at high speed.
constexpr ULONG kFrameExponent = 3;

}  // namespace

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
    if (m_deviceDescriptor.bcdUSB >= kUsb20) return 1u << IsochIntervalExponent(pipe->Interval);
    return pipe->Interval;
}

ULONG CUSBCL::PacketsPerFrame(const USBD_PIPE_INFORMATION* pipe) const {
    if (!IsHighSpeed()) return 1;
    const ULONG exponent = IsochIntervalExponent(pipe->Interval);
    return exponent < kFrameExponent ? kMicroframesPerFrame >> exponent : 1;
}

ULONG CUSBCL::FramesForPackets(ULONG packets, const USBD_PIPE_INFORMATION* pipe) const {
    if (pipe == nullptr) return 0;
    const ULONG busIntervals = PipeInterval(pipe) * packets;
    if (!IsHighSpeed()) return busIntervals;
    return (busIntervals + kMicroframesPerFrame - 1) / kMicroframesPerFrame;
}
