// Devices whose audio function needs handling the class rules do not describe. Each row names
// behaviour flags; code tests the flags, never the vendor and product IDs.
#pragma once

#include "kernel_platform.h"

enum AudioDeviceRowFlag : ULONG {
    // The audio control and streaming interfaces carry the vendor-specific class code 0xFF
    // instead of the audio class, with the audio subclasses and class-specific descriptors.
    kRowVendorClassAudioFunction = 1u << 0,
    // The device only starts streaming when the select-configuration request names every
    // interface of the configuration, not just the audio control and streaming interfaces.
    kRowConfigureEveryInterface = 1u << 1,
    // Implicit-feedback playback: the device accepts one frame more above and below nominal
    // than the class arithmetic gives, and drops packets cut to that arithmetic.
    kRowWideImplicitFeedback = 1u << 2,
    // Playback without a feedback endpoint travels framed: each packet is a 32-bit
    // little-endian payload length followed by the payload.
    kRowFramedPlayback = 1u << 3,
};

// The flags of the device's row, 0 when it has none.
ULONG AudioDeviceRowFlags(USHORT vendorId, USHORT productId);
