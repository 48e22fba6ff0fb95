// The data formats a client opens a wave pin with: a KSDATAFORMAT followed by a WAVEFORMATEX, or
// by a WAVEFORMATEXTENSIBLE, built the way the audio stack builds them.
#pragma once

#include <vector>

#include "pc/portcls.h"

namespace sim::portcls {

enum class SampleType { Pcm, Float };

struct ClientFormat {
    SampleType type;
    USHORT channels;
    ULONG sampleRate;
    USHORT containerBits;  // bits each sample takes in a frame
    USHORT validBits;      // bits of it that carry the signal; equals containerBits but in 24-in-32
    bool extensible;       // WAVE_FORMAT_EXTENSIBLE rather than a plain tag
};

// The usual stereo formats of exclusive-mode clients.
ClientFormat Pcm16(ULONG sampleRate, bool extensible = true);
ClientFormat Pcm24Packed(ULONG sampleRate, bool extensible = true);
ClientFormat Pcm24In32(ULONG sampleRate);  // needs the extensible format for its valid bits
ClientFormat Pcm32(ULONG sampleRate, bool extensible = true);
ClientFormat Float32(ULONG sampleRate, bool extensible = true);

// KSDATAFORMAT_TYPE_AUDIO with the WAVEFORMATEX specifier; FormatSize covers the wave format.
std::vector<UCHAR> MakeDataFormat(const ClientFormat& wanted);

inline const KSDATAFORMAT* AsDataFormat(const std::vector<UCHAR>& format) {
    return reinterpret_cast<const KSDATAFORMAT*>(format.data());
}
// The significant bits of a sample: an extensible format's valid bits, else its bits per sample.
UCHAR ValidBitsOf(const WAVEFORMATEX& wave);

// The wave format inside a data format from MakeDataFormat or an intersection.
inline const WAVEFORMATEX& WaveFormatIn(const std::vector<UCHAR>& format) {
    return *reinterpret_cast<const WAVEFORMATEX*>(format.data() + sizeof(KSDATAFORMAT));
}

}  // namespace sim::portcls
