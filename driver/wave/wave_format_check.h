// The stream format a WaveRT stream is opened with: where its WAVEFORMATEX sits in the port's
// data format, and the sample encoding its tag stands for.
#pragma once

#include "kernel_platform.h"

// The sample encodings the engine is asked about; 0 = one the driver does not stream.
enum WaveEncoding : USHORT {
    kUnsupportedEncoding = 0,
    kEncodingPcm = 1,
    kEncodingIeeeFloat = 3,
    kEncodingALaw = 6,
    kEncodingMuLaw = 7,
};

// The WAVEFORMATEX of an audio data format with the WAVEFORMATEX or DSOUND specifier; null for
// anything else, for a null format, and for one whose FormatSize does not cover the wave format
// (the whole WAVEFORMATEXTENSIBLE when its tag says extensible).
const WAVEFORMATEX* FindWaveFormat(const KSDATAFORMAT* dataFormat);

// The encoding of `format`: an extensible format's sub-format decides, any other tag stands for
// itself when it is one of the four.
WaveEncoding NormaliseFormatTag(const WAVEFORMATEX& format);
