/*
 * Builds the kernel-streaming data format a client would hand to a pin for a stereo sample layout,
 * and reads the valid-bit count back out of a wave format. The Pcm and Float helpers only fill a
 * ClientFormat. MakeDataFormat turns one into a KSDATAFORMAT header followed directly by a
 * WAVEFORMATEX or a WAVEFORMATEXTENSIBLE, all in one byte vector.
 */
#include "sim/wave_data_format.h"

#include <cstring>

namespace sim::portcls {
namespace {

constexpr USHORT kStereo = 2;
constexpr USHORT kExtensibleExtraBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

}  // namespace

ClientFormat Pcm16(ULONG sampleRate, bool extensible) {
    return {SampleType::Pcm, kStereo, sampleRate, 16, 16, extensible};
}
ClientFormat Pcm24Packed(ULONG sampleRate, bool extensible) {
    return {SampleType::Pcm, kStereo, sampleRate, 24, 24, extensible};
}
// Packs 24 valid bits into a 32-bit container, which only an extensible format can express, so
// `extensible` is fixed to true.
ClientFormat Pcm24In32(ULONG sampleRate) { return {SampleType::Pcm, kStereo, sampleRate, 32, 24, true}; }
ClientFormat Pcm32(ULONG sampleRate, bool extensible) {
    return {SampleType::Pcm, kStereo, sampleRate, 32, 32, extensible};
}
ClientFormat Float32(ULONG sampleRate, bool extensible) {
    return {SampleType::Float, kStereo, sampleRate, 32, 32, extensible};
}

std::vector<UCHAR> MakeDataFormat(const ClientFormat& wanted) {
    const bool isFloat = wanted.type == SampleType::Float;
    const GUID& subFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    WAVEFORMATEXTENSIBLE wave{};
    wave.Format.wFormatTag = wanted.extensible
                                 ? WAVE_FORMAT_EXTENSIBLE
                                 : (isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
    wave.Format.nChannels = wanted.channels;
    wave.Format.nSamplesPerSec = wanted.sampleRate;
    wave.Format.wBitsPerSample = wanted.containerBits;
    // For Pcm16 at 48000 Hz this gives 2 * 16 / 8 = 4-byte frames, so nAvgBytesPerSec becomes 4 *
    // 48000 = 192000.
    wave.Format.nBlockAlign = USHORT(wanted.channels * wanted.containerBits / 8);
    wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * wanted.sampleRate;
    wave.Format.cbSize = wanted.extensible ? kExtensibleExtraBytes : 0;
    wave.Samples.wValidBitsPerSample = wanted.validBits;
    wave.dwChannelMask = wanted.channels == kStereo ? KSAUDIO_SPEAKER_STEREO : 0;
    wave.SubFormat = subFormat;

    // A plain format copies only the WAVEFORMATEX part, so the valid bits, channel mask and
    // SubFormat filled in above are dropped.
    const size_t waveBytes = sizeof(WAVEFORMATEX) + wave.Format.cbSize;
    std::vector<UCHAR> format(sizeof(KSDATAFORMAT) + waveBytes);
    KSDATAFORMAT header{};
    header.FormatSize = ULONG(format.size());
    header.SampleSize = wave.Format.nBlockAlign;
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = subFormat;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    memcpy(format.data(), &header, sizeof header);
    memcpy(format.data() + sizeof header, &wave, waveBytes);
    return format;
}

UCHAR ValidBitsOf(const WAVEFORMATEX& wave) {
    if (wave.wFormatTag != WAVE_FORMAT_EXTENSIBLE) return UCHAR(wave.wBitsPerSample);
    // The whole extensible struct is read through the caller's WAVEFORMATEX, so for an extensible
    // tag the bytes behind it must hold the extensible fields, as WaveFormatOf checks. memcpy puts
    // them into an aligned local.
    WAVEFORMATEXTENSIBLE extensible;
    memcpy(&extensible, &wave, sizeof extensible);
    return UCHAR(extensible.Samples.wValidBitsPerSample);
}

}  // namespace sim::portcls
