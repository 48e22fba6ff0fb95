// Bus timing facts of USB 2.0 that every layer shares: frames and microframes, the service
// interval encoding of isochronous endpoints, and the packets one isochronous URB may carry.
#pragma once

#include "kernel_platform.h"

// A 1-ms full-speed frame holds eight 125-us high-speed microframes.
constexpr ULONG kMicroframesPerFrame = 8;

// The most packets the bus driver takes in one isochronous URB, by bus speed.
constexpr ULONG kMaxIsochPacketsFullSpeed = 255;
constexpr ULONG kMaxIsochPacketsHighSpeed = 1024;

// bInterval of an isochronous endpoint as the exponent of its period, 2^(bInterval - 1) bus
// intervals for bInterval 1..16; a device that reports 0 or more than 16 is read as the nearest
// valid value instead of an undefined shift.
constexpr ULONG IsochIntervalExponent(UCHAR interval) {
    return interval < 1 ? 0 : interval > 16 ? 15 : ULONG(interval) - 1;
}
