#include "sim/wave_data_format.h"

#include <cstring>

namespace sim::portcls {
namespace {

constexpr USHORT kStereo = 2;
constexpr USHORT kExtensibleExtraBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

}  // namespace

WaveFormatSpec Pcm16(ULONG sampleRate, bool extensible) {
    return {SampleType::Pcm, kStereo, sampleRate, 16, 16, extensible};
}
WaveFormatSpec Pcm24Packed(ULONG sampleRate, bool extensible) {
    return {SampleType::Pcm, kStereo, sampleRate, 24, 24, extensible};
}
WaveFormatSpec Pcm24In32(ULONG sampleRate) { return {SampleType::Pcm, kStereo, sampleRate, 32, 24, true}; }
WaveFormatSpec Pcm32(ULONG sampleRate, bool extensible) {
    return {SampleType::Pcm, kStereo, sampleRate, 32, 32, extensible};
}
WaveFormatSpec Float32(ULONG sampleRate, bool extensible) {
    return {SampleType::Float, kStereo, sampleRate, 32, 32, extensible};
}

std::vector<UCHAR> MakeDataFormat(const WaveFormatSpec& spec) {
    const GUID& subFormat = spec.type == SampleType::Float ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    WAVEFORMATEXTENSIBLE wave{};
    wave.Format.wFormatTag = spec.extensible
                                 ? WAVE_FORMAT_EXTENSIBLE
                                 : (spec.type == SampleType::Float ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
    wave.Format.nChannels = spec.channels;
    wave.Format.nSamplesPerSec = spec.sampleRate;
    wave.Format.wBitsPerSample = spec.containerBits;
    wave.Format.nBlockAlign = USHORT(spec.channels * spec.containerBits / 8);
    wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * spec.sampleRate;
    wave.Format.cbSize = spec.extensible ? kExtensibleExtraBytes : 0;
    wave.Samples.wValidBitsPerSample = spec.validBits;
    wave.dwChannelMask = spec.channels == kStereo ? KSAUDIO_SPEAKER_STEREO : 0;
    wave.SubFormat = subFormat;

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

}  // namespace sim::portcls
