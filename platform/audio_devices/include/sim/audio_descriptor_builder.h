// Byte-exact USB Audio Class descriptors from a profile (sim/audio_profile.h), as the device
// description the USB bus stand-in serves, or as a Linux sysfs `descriptors` blob.
//
// Interface numbers: the audio control interface is 0, streaming interface i (0-based in the
// profile) is 1 + i, and the profile's extra interfaces follow the streams. Release 2.0 devices
// carry an interface association descriptor before the audio control interface, as the class
// document requires, and announce it with the device class 0xEF/2/1.
#pragma once

#include <vector>

#include "sim/audio_profile.h"

namespace sim::audio {

constexpr UCHAR kControlInterfaceNumber = 0;
constexpr UCHAR StreamingInterfaceNumber(size_t streamIndex) { return UCHAR(1 + streamIndex); }

// The audio control interface's class-specific block: the header (bcdADC and wTotalLength for
// the release) followed by the entity descriptors in profile order.
std::vector<UCHAR> AudioControlBlock(const AudioProfile& profile);

usb::DeviceSpec DescribeDevice(const AudioProfile& profile);

// The 18-byte device descriptor followed by the configuration descriptor set.
std::vector<UCHAR> SysfsDescriptors(const AudioProfile& profile);

}  // namespace sim::audio
