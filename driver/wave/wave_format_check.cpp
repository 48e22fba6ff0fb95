/*
 * Locates the WAVEFORMATEX inside a port's KS data format and maps its tag to the driver's
 * encodings. FindWaveFormat checks the major format, the specifier and FormatSize before it points
 * into the buffer. NormaliseFormatTag then reads either the plain tag or, for an extensible
 * format, its sub-format GUID, using one shared table for both.
 */
#include "wave/wave_format_check.h"

namespace {

// A DSOUND format carries the buffer description's two 32-bit words before the wave format.
constexpr size_t kDsoundBufferDescriptionBytes = 2 * sizeof(ULONG);

struct SubFormatEncoding {
    const GUID* subFormat;
    WaveEncoding encoding;
};

// The plain-tag loop compares wFormatTag directly with these encoding values.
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
    // With the WAVEFORMATEX specifier the wave format follows the KSDATAFORMAT header directly;
    // with DSOUND it starts 8 bytes further on.
    size_t offset = sizeof(KSDATAFORMAT);
    if (IsEqualGUIDAligned(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
        offset += kDsoundBufferDescriptionBytes;
    } else if (!IsEqualGUIDAligned(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        return nullptr;
    }
    // The wave format, and an extensible one's tail, must lie inside the format the port gave.
    if (dataFormat->FormatSize < offset + sizeof(WAVEFORMATEX)) return nullptr;
    const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(reinterpret_cast<const UCHAR*>(dataFormat) + offset);
    // The tag is read only after the base size check, so this read stays inside the format.
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE && dataFormat->FormatSize < offset + sizeof(WAVEFORMATEXTENSIBLE)) {
        return nullptr;
    }
    return wave;
}

WaveEncoding NormaliseFormatTag(const WAVEFORMATEX& format) {
    if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // The caller must supply a full WAVEFORMATEXTENSIBLE whenever the tag says extensible;
        // FindWaveFormat's size check ensures this.
        const GUID subFormat = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format).SubFormat;
        for (const SubFormatEncoding& entry : kSubFormats) {
            if (IsEqualGUIDAligned(subFormat, *entry.subFormat)) return entry.encoding;
        }
        // An extensible format whose sub-format is not in the table is unsupported.
        return kUnsupportedEncoding;
    }
    for (const SubFormatEncoding& entry : kSubFormats) {
        // For example, tag 3 matches kEncodingIeeeFloat, and tag 2 matches nothing, so it yields
        // kUnsupportedEncoding.
        if (format.wFormatTag == entry.encoding) return entry.encoding;
    }
    return kUnsupportedEncoding;
}
