/*
 * Defines the expected result of every conversion row, one sample at a time. Each stored sample is
 * widened to a 32-bit full-scale integer, or read as a float, then combined by the row's rule and
 * narrowed back to the destination format. ConvertFrames applies ConvertSample to the channels
 * that both buffers have. Integer-domain mixes saturate a 64-bit sum. Float-domain mixes add
 * floats, and they clip only when the destination is an integer format.
 */
#include "reference_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace reference {
namespace {

float ReadFloat(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

void WriteFloat(uint8_t* p, float v) { std::memcpy(p, &v, 4); }

// The full-scale integer of a stored sample.
int32_t Widen(SampleFormatCode code, const uint8_t* p) {
    switch (code) {
        case kFormatPcm16: {
            int16_t v;
            std::memcpy(&v, p, 2);
            return int32_t{v} * 65536;
        }
        case kFormatPcm24: {
            // Sign-extend the 24-bit value, then scale by 256.
            int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
            if (v & 0x800000) v -= 0x1000000;
            return v * 256;
        }
        case kFormatPcm32: {
            int32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
        case kFormatFloat32: return FloatToFullScale(ReadFloat(p));
    }
    return 0;
}

void Narrow(SampleFormatCode code, int32_t value, uint8_t* p) {
    switch (code) {
        case kFormatPcm16: {
            // The shift keeps the top 16 bits and floors, so the low bits are dropped without
            // rounding: -21474 gives -1.
            const int16_t v = static_cast<int16_t>(value >> 16);
            std::memcpy(p, &v, 2);
            return;
        }
        case kFormatPcm24:
            // The low byte of the full-scale value is dropped.
            p[0] = static_cast<uint8_t>(value >> 8);
            p[1] = static_cast<uint8_t>(value >> 16);
            p[2] = static_cast<uint8_t>(value >> 24);
            return;
        case kFormatPcm32: std::memcpy(p, &value, 4); return;
        case kFormatFloat32: WriteFloat(p, FullScaleToFloat(value)); return;
    }
}

int32_t Saturate(int64_t sum) {
    return static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

// A sample as a float in the float mixing domain.
float AsFloat(SampleFormatCode code, const uint8_t* p) {
    return code == kFormatFloat32 ? ReadFloat(p) : FullScaleToFloat(Widen(code, p));
}

}  // namespace

size_t BytesPerSample(SampleFormatCode code) {
    // Any code other than the two narrower PCM formats is taken as 4 bytes.
    return code == kFormatPcm16 ? 2 : code == kFormatPcm24 ? 3 : 4;
}

SampleFormatCode SourceFormatOfRow(unsigned row) { return static_cast<SampleFormatCode>(row % 4); }
SampleFormatCode DestinationFormatOfRow(unsigned row) {
    // Worked example: row 22 is 2 + 4 × 1 + 16, a 32-bit source into a 24-bit destination in the
    // float domain.
    return static_cast<SampleFormatCode>(row / 4 % 4);
}
bool IsFloatDomainRow(unsigned row) { return row >= 16; }

int32_t FloatToFullScale(float value) {
    const float x = value * 2147483648.0f;
    // NaN gives 0. +1.0 and +infinity reach 2^31 and clip to INT32_MAX, while -1.0 gives exactly
    // INT32_MIN without clipping. Truncation goes toward zero, so -1.5 units give -1.
    if (std::isnan(x)) return 0;
    if (x >= 2147483648.0f) return INT32_MAX;
    if (x < -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(std::trunc(x));
}

float FullScaleToFloat(int32_t value) {
    // Exact in double, then one rounding to the nearest float; the scaling is exact.
    return static_cast<float>(static_cast<double>(value)) * 0x1p-31f;
}

void ConvertSample(unsigned row, Operation operation, uint8_t* destination, const uint8_t* source) {
    const SampleFormatCode from = SourceFormatOfRow(row);
    const SampleFormatCode to = DestinationFormatOfRow(row);
    const bool integers = from != kFormatFloat32 && to != kFormatFloat32;

    if (operation == Operation::kCopy) {
        if (!IsFloatDomainRow(row)) {
            Narrow(to, Widen(from, source), destination);
        } else if (from == kFormatFloat32 && to == kFormatFloat32) {
            // The bytes are copied as they are, so NaN payloads and values beyond ±1.0, such as
            // 1.5, survive.
            std::memcpy(destination, source, 4);
        } else if (integers) {
            // With integer formats on both sides the value still passes through float, so it is
            // rounded to 24 significant bits.
            Narrow(to, FloatToFullScale(FullScaleToFloat(Widen(from, source))), destination);
        } else {
            Narrow(to, Widen(from, source), destination);
        }
        return;
    }

    if (!IsFloatDomainRow(row)) {
        // The 64-bit sum of two full-scale values cannot overflow, and Saturate clips it to 32
        // bits. A float destination is widened here first, so 1.0 + 1.0 clips to 1.0.
        const int64_t sum = int64_t{Widen(to, destination)} + Widen(from, source);
        Narrow(to, Saturate(sum), destination);
    } else if (to == kFormatFloat32) {
        // No clipping here: 1.0 + 1.0 stays 2.0, and a NaN operand carries through.
        WriteFloat(destination, ReadFloat(destination) + AsFloat(from, source));
    } else {
        const float sum = FullScaleToFloat(Widen(to, destination)) + AsFloat(from, source);
        Narrow(to, FloatToFullScale(sum), destination);
    }
}

void ConvertFrames(unsigned row, Operation operation, uint8_t* destination,
                   unsigned destinationChannels, const uint8_t* source, unsigned sourceChannels,
                   unsigned frames) {
    const size_t toBytes = BytesPerSample(DestinationFormatOfRow(row));
    const size_t fromBytes = BytesPerSample(SourceFormatOfRow(row));
    // Channels beyond the shorter side are skipped: extra destination channels keep their contents
    // and extra source channels are never read. Offsets are computed in size_t.
    const unsigned channels = std::min(destinationChannels, sourceChannels);
    for (unsigned frame = 0; frame < frames; ++frame) {
        for (unsigned c = 0; c < channels; ++c) {
            ConvertSample(row, operation,
                          destination + (size_t{frame} * destinationChannels + c) * toBytes,
                          source + (size_t{frame} * sourceChannels + c) * fromBytes);
        }
    }
}

}  // namespace reference
