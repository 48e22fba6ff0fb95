/*
 * Parses wave formats and checks them against pin data ranges. WaveFormatOf finds the WAVEFORMATEX
 * behind a KSDATAFORMAT after bounds checks. ShapeOf reduces it to a WaveShape whatever its tag,
 * and SameShape, ExactRange and FitsRange compare shapes with ranges. CheckIntersectionResult runs
 * the consistency checks on what a miniport's intersection returned and collects every problem it
 * finds. It returns early only where a later check would read data that the failed check vouches
 * for.
 */
#include "wave_format_match.h"

#include <cstdio>
#include <cstring>

#include "sim/formatted_text.h"
#include "sim/wave_data_format.h"

namespace sim::portcls {
namespace {

constexpr ULONG kExtensibleExtraBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

// Only the first argument may be the wildcard. FitsRange passes the range's GUID there, so a
// wildcard range accepts any format, but a wildcard in the format matches no concrete range.
bool Matches(const GUID& ours, const GUID& theirs) {
    return IsEqualGUIDAligned(ours, theirs) || IsEqualGUIDAligned(ours, KSDATAFORMAT_TYPE_WILDCARD);
}

// The sub-format GUID a plain format tag stands for: the tag in the first field of the audio
// sub-format base {xxxxxxxx-0000-0010-8000-00AA00389B71}.
GUID SubFormatOfTag(USHORT tag) {
    // For WAVE_FORMAT_IEEE_FLOAT (3) the result equals KSDATAFORMAT_SUBTYPE_IEEE_FLOAT. For
    // WAVE_FORMAT_PCM (1) the PCM sub-format comes back unchanged.
    GUID subFormat = KSDATAFORMAT_SUBTYPE_PCM;
    subFormat.Data1 = tag;
    return subFormat;
}

}  // namespace

const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* format, ULONG length) {
    // Both the caller's length and the format's own FormatSize must cover the header plus a
    // WAVEFORMATEX, and FormatSize may not exceed length, so the reads below stay within the bytes
    // given.
    if (format == nullptr || length < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) return nullptr;
    if (format->FormatSize > length || format->FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) return nullptr;
    if (!IsEqualGUIDAligned(format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUIDAligned(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        return nullptr;
    }
    const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(format + 1);
    // An extensible tag also needs a cbSize and a FormatSize large enough for the extensible
    // fields, because ShapeOf and ValidBitsOf copy those fields whole.
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
        (wave->cbSize < kExtensibleExtraBytes || format->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE))) {
        return nullptr;
    }
    return wave;
}

WaveShape ShapeOf(const WAVEFORMATEX& wave) {
    WaveShape shape{wave.nChannels, wave.wBitsPerSample, ValidBitsOf(wave), wave.nSamplesPerSec,
                    SubFormatOfTag(wave.wFormatTag)};
    // The extensible tag names no sample type, so the sub-format made from the tag is replaced by
    // the format's own SubFormat.
    if (wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        WAVEFORMATEXTENSIBLE extensible;
        memcpy(&extensible, &wave, sizeof extensible);
        shape.subFormat = extensible.SubFormat;
    }
    return shape;
}

// Valid bits are not compared, so a 24-in-32 result matches a 32-in-32 request with the same
// sub-format.
bool SameShape(const WaveShape& a, const WaveShape& b) {
    return a.channels == b.channels && a.containerBits == b.containerBits && a.sampleRate == b.sampleRate &&
           IsEqualGUIDAligned(a.subFormat, b.subFormat);
}

// Minimum and maximum are set equal, so the range admits only this width and rate. Channels have
// only a maximum in KSDATARANGE_AUDIO.
KSDATARANGE_AUDIO ExactRange(const KSDATAFORMAT& format, const WaveShape& shape) {
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof range;
    range.DataRange.MajorFormat = format.MajorFormat;
    range.DataRange.SubFormat = shape.subFormat;
    range.DataRange.Specifier = format.Specifier;
    range.MaximumChannels = shape.channels;
    range.MinimumBitsPerSample = range.MaximumBitsPerSample = shape.containerBits;
    range.MinimumSampleFrequency = range.MaximumSampleFrequency = shape.sampleRate;
    return range;
}

bool FitsRange(const KSDATAFORMAT& format, const WaveShape& shape, const KSDATARANGE& range) {
    // The sub-format compared here is the one in the KSDATAFORMAT header, not the WaveShape's.
    if (!Matches(range.MajorFormat, format.MajorFormat) || !Matches(range.SubFormat, format.SubFormat) ||
        !Matches(range.Specifier, format.Specifier)) {
        return false;
    }
    if (range.FormatSize < sizeof(KSDATARANGE_AUDIO)) return true;  // a wildcard range sets no limits
    // The audio fields are reinterpreted only after FormatSize shows that they are present.
    const auto& audio = reinterpret_cast<const KSDATARANGE_AUDIO&>(range);
    return shape.channels <= audio.MaximumChannels && audio.MinimumBitsPerSample <= shape.containerBits &&
           shape.containerBits <= audio.MaximumBitsPerSample && audio.MinimumSampleFrequency <= shape.sampleRate &&
           shape.sampleRate <= audio.MaximumSampleFrequency;
}

std::vector<std::string> CheckIntersectionResult(const void* result, ULONG length) {
    std::vector<std::string> problems;
    // The first three checks return at once, because each later check reads fields that the failed
    // check vouches for.
    if (length < sizeof(KSDATAFORMAT)) {
        problems.push_back(sim::FormattedText("%u bytes returned: shorter than a data format", length));
        return problems;
    }
    const auto* format = static_cast<const KSDATAFORMAT*>(result);
    if (format->FormatSize > length) {
        problems.push_back(
            sim::FormattedText("FormatSize %u exceeds the %u bytes returned", format->FormatSize, length));
        return problems;
    }
    const WAVEFORMATEX* wave = WaveFormatOf(format, length);
    if (wave == nullptr) {
        problems.push_back("not an audio format with a well-formed WAVEFORMATEX");
        return problems;
    }
    // cbSize counts the extra bytes after the WAVEFORMATEX, so the whole wave format spans the
    // header, the WAVEFORMATEX and cbSize more bytes.
    const ULONG waveBytes = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) + wave->cbSize;
    if (format->FormatSize < waveBytes) {
        problems.push_back(sim::FormattedText("FormatSize %u is smaller than the %u bytes of its wave format",
                                              format->FormatSize, waveBytes));
    }
    const WaveShape shape = ShapeOf(*wave);
    // Derived from channels and container width. For example, 2 channels of 24 bits make 6-byte
    // frames, so 44100 Hz needs an nAvgBytesPerSec of 264600.
    const ULONG blockAlign = shape.channels * shape.containerBits / 8;
    if (shape.channels == 0 || shape.sampleRate == 0 || shape.containerBits == 0 || shape.containerBits % 8 != 0) {
        problems.push_back(sim::FormattedText("%u channels of %u bits at %u Hz is no stream", shape.channels,
                                              shape.containerBits, shape.sampleRate));
    }
    if (wave->nBlockAlign != blockAlign) {
        problems.push_back(sim::FormattedText("nBlockAlign %u, but %u channels of %u bits take %u bytes",
                                              wave->nBlockAlign, shape.channels, shape.containerBits, blockAlign));
    }
    if (wave->nAvgBytesPerSec != blockAlign * shape.sampleRate) {
        problems.push_back(sim::FormattedText("nAvgBytesPerSec %u, but %u-byte frames at %u Hz make %u",
                                              wave->nAvgBytesPerSec, blockAlign, shape.sampleRate,
                                              blockAlign * shape.sampleRate));
    }
    if (shape.validBits == 0 || shape.validBits > shape.containerBits) {
        problems.push_back(
            sim::FormattedText("%u valid bits in a %u-bit container", shape.validBits, shape.containerBits));
    }
    // A SampleSize of 0 is accepted without any comparison.
    if (format->SampleSize != 0 && format->SampleSize != wave->nBlockAlign) {
        problems.push_back(
            sim::FormattedText("SampleSize %u differs from the frame size %u", format->SampleSize, wave->nBlockAlign));
    }
    // A flagged format is followed, at the next 8-byte boundary, by a KSMULTIPLE_ITEM of attributes.
    if (format->Flags & KSDATAFORMAT_ATTRIBUTES) {
        // Rounds FormatSize up to a multiple of 8: 82 becomes 88, and 88 stays 88.
        const ULONG listOffset = (format->FormatSize + 7) & ~7u;
        // Stays zeroed when the list header would lie past the returned bytes, so its Size of 0
        // fails the next check.
        KSMULTIPLE_ITEM list{};
        // The sums are done in 64 bits, so a huge offset or list Size cannot wrap around past
        // length.
        if (ULONGLONG(listOffset) + sizeof list <= length) {
            memcpy(&list, static_cast<const UCHAR*>(result) + listOffset, sizeof list);
        }
        if (list.Size < sizeof list || ULONGLONG(listOffset) + list.Size > length) {
            problems.push_back(
                sim::FormattedText("flagged as followed by an attribute list, but none follows in the %u bytes "
                                   "returned",
                                   length));
        }
    }
    return problems;
}

}  // namespace sim::portcls
