#include "wave/wave_format_check.h"

namespace {

// A DSOUND format carries the buffer description's two 32-bit words before the wave format.
constexpr size_t kDsoundBufferDescriptionBytes = 2 * sizeof(ULONG);

struct SubFormatEncoding {
    const GUID* subFormat;
    WaveEncoding encoding;
};

const SubFormatEncoding kSubFormats[] = {
    {&KSDATAFORMAT_SUBTYPE_PCM, kEncodingPcm},
    {&KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, kEncodingIeeeFloat},
    {&KSDATAFORMAT_SUBTYPE_ALAW, kEncodingALaw},
    {&KSDATAFORMAT_SUBTYPE_MULAW, kEncodingMuLaw},
};

}  // namespace

const WAVEFORMATEX* FindWaveFormat(const KSDATAFORMAT* dataFormat) {
    if (dataFormat == nullptr || !IsEqualGUIDAligned(dataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
        return nullptr;
    }
    const auto* after = reinterpret_cast<const UCHAR*>(dataFormat + 1);
    if (IsEqualGUIDAligned(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        return reinterpret_cast<const WAVEFORMATEX*>(after);
    }
    if (IsEqualGUIDAligned(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
        return reinterpret_cast<const WAVEFORMATEX*>(after + kDsoundBufferDescriptionBytes);
    }
    return nullptr;
}

WaveEncoding NormaliseFormatTag(const WAVEFORMATEX& format) {
    if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        const GUID subFormat = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format).SubFormat;
        for (const SubFormatEncoding& entry : kSubFormats) {
            if (IsEqualGUIDAligned(subFormat, *entry.subFormat)) return entry.encoding;
        }
        return kUnsupportedEncoding;
    }
    for (const SubFormatEncoding& entry : kSubFormats) {
        if (format.wFormatTag == entry.encoding) return entry.encoding;
    }
    return kUnsupportedEncoding;
}
