// A slow, per-sample statement of the conversion rules, written from their definitions and sharing
// no code with the routines: the tests hold every table routine to it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "convert/sample_format.h"

namespace reference {

enum class Operation { kMix, kCopy };

size_t BytesPerSample(SampleFormatCode code);

// The row's formats and mixing domain, from its index: source + 4 x destination + 16 x float.
SampleFormatCode SourceFormatOfRow(unsigned row);
SampleFormatCode DestinationFormatOfRow(unsigned row);
bool IsFloatDomainRow(unsigned row);

int32_t FloatToFullScale(float value);
float FullScaleToFloat(int32_t value);

// One sample of a row's mix or copy; `destination` holds the old sample for a mix.
void ConvertSample(unsigned row, Operation operation, uint8_t* destination, const uint8_t* source);

// Whole interleaved buffers, frame by frame and channel by channel.
void ConvertFrames(unsigned row, Operation operation, uint8_t* destination,
                   unsigned destinationChannels, const uint8_t* source, unsigned sourceChannels,
                   unsigned frames);

}  // namespace reference
