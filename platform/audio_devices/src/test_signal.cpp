/*
 * Builds and reads back a capture test pattern. Each sample carries a frame counter in its upper
 * valid bits and the channel number in its low four bits. The pattern is left-justified in a 1- to
 * 4-byte container and sign-extended to 32 bits. DecodeCaptureSample undoes CaptureSample for the
 * same resolution and subslot size. ReadContainer and WriteContainer move containers to and from
 * little-endian bytes.
 */
#include "sim/audio_test_signal.h"

namespace sim::audio {
namespace {

constexpr unsigned kChannelBits = 4;

unsigned ContainerBits(UCHAR subslotBytes) { return 8u * subslotBytes; }

unsigned ValidBits(UCHAR bitResolution, UCHAR subslotBytes) {
    const unsigned container = ContainerBits(subslotBytes);
    // A resolution of 0, or one wider than the container, makes the whole container valid bits.
    return bitResolution == 0 || bitResolution > container ? container : bitResolution;
}

}  // namespace

// A stream too narrow for the counter (a checker set up for no stream at all: resolution 0)
// carries no frame number.
ULONG CaptureFrameModulus(UCHAR bitResolution) {
    // The frame counter wraps at this value. For example, a 24-bit resolution leaves 20 counter
    // bits and wraps at 2^20 frames.
    return bitResolution > kChannelBits ? 1u << (bitResolution - kChannelBits) : 1u;
}

LONG CaptureSample(ULONGLONG frame, UCHAR channel, UCHAR bitResolution, UCHAR subslotBytes) {
    const unsigned valid = ValidBits(bitResolution, subslotBytes);
    const ULONGLONG counterMask = (1ull << (valid - kChannelBits)) - 1;
    // For example, frame 5 on channel 2 gives (5 << 4) | 2 = 0x52.
    const ULONG pattern = ULONG((frame & counterMask) << kChannelBits | (channel & 0xF));
    // The pattern is left-justified: 16 valid bits in a 3-byte container are shifted up by 8.
    const ULONG container = pattern << (ContainerBits(subslotBytes) - valid);
    // Sign-extend from the container width.
    const unsigned unused = 32 - ContainerBits(subslotBytes);
    return LONG(container << unused) >> unused;
}

CaptureSampleId DecodeCaptureSample(LONG container, UCHAR bitResolution, UCHAR subslotBytes) {
    const unsigned valid = ValidBits(bitResolution, subslotBytes);
    const unsigned bits = ContainerBits(subslotBytes);
    // Sign-extension bits above a narrower container are masked off. A 32-bit container is taken
    // whole, because 1u << 32 would be undefined.
    const ULONG raw = bits == 32 ? ULONG(container) : ULONG(container) & ((1u << bits) - 1);
    const ULONG pattern = raw >> (bits - valid);
    return {pattern >> kChannelBits, UCHAR(pattern & 0xF)};
}

LONG ReadContainer(const UCHAR* data, UCHAR bytes) {
    ULONG value = 0;
    // The data is little-endian: byte 0 is the least significant.
    for (UCHAR i = 0; i < bytes; ++i) value |= ULONG(data[i]) << (8 * i);
    const unsigned unused = 32 - 8u * bytes;
    // The result is sign-extended from the container width, the same as CaptureSample's output.
    return LONG(value << unused) >> unused;
}

void WriteContainer(UCHAR* data, UCHAR bytes, LONG value) {
    for (UCHAR i = 0; i < bytes; ++i) data[i] = UCHAR(ULONG(value) >> (8 * i));
}

}  // namespace sim::audio
