// Sample formats as the converter sees them: a description of each side of a conversion, and the
// code of each format that can be converted.
#pragma once

#include "base/wave_format_tags.h"
#include "kernel_platform.h"


// What a side of a conversion carries.
enum SampleDataMode : USHORT {
    kPcmData = 0,
    kDsdData = 1,  // DSD bits carried in 32-bit PCM containers; never scaled or mixed
};

struct SampleFormatDescription {
    USHORT dsdMode;  // SampleDataMode
    USHORT formatTag;
    ULONG bitsPerSample;
    ULONG channels;
};

// The convertible formats. Anything else (8-bit, 20-bit, 64-bit float, A-law, mu-law, ...) has no
// code and is refused.
enum SampleFormatCode : ULONG {
    kFormatPcm16 = 0,
    kFormatPcm24 = 1,  // packed in 3 bytes
    kFormatPcm32 = 2,  // also the container for 24 valid bits in 32
    kFormatFloat32 = 3,
};

// Any IRQL. False when the description's tag and bits have no format code.
inline bool FormatCodeOf(const SampleFormatDescription& format, SampleFormatCode* code) {
    if (format.formatTag == kFormatTagPcm) {
        switch (format.bitsPerSample) {
            case 16: *code = kFormatPcm16; return true;
            case 24: *code = kFormatPcm24; return true;
            case 32: *code = kFormatPcm32; return true;
            default: return false;
        }
    }
    if (format.formatTag == kFormatTagIeeeFloat && format.bitsPerSample == 32) {
        *code = kFormatFloat32;
        return true;
    }
    return false;
}
