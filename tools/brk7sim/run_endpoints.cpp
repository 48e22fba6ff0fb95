/*
 * Produces the playback samples that a run feeds into the driver. SignalSource takes a chunk from
 * its generator, turns each sample into a container value with ContainerValue, writes it at the
 * width the client fills, and records the device-format values with the bus frame in the source
 * history.
 */
#include "run_endpoints.h"

#include <algorithm>
#include <cmath>

#include "sim/audio_test_signal.h"

namespace brk7sim {

LONG ContainerValue(double sample, ULONG bitResolution, ULONG containerBytes) {
    const ULONG containerBits = containerBytes * 8;
    // A bitResolution of 0 means the whole container. As an example, sample 0.5 at 24 bits in 4
    // bytes gives 0.5 × 2^23 = 4194304, shifted up 8 bits to 1073741824, while 1.0 at 16 bits is
    // clamped to 32767.
    const ULONG bits = std::min(bitResolution == 0 ? containerBits : bitResolution, containerBits);
    const double fullScale = std::ldexp(1.0, int(bits) - 1);
    const long long value = std::clamp<long long>(std::llround(sample * fullScale), -(1ll << (bits - 1)),
                                                  (1ll << (bits - 1)) - 1);
    return LONG(value * (1ll << (containerBits - bits)));
}

SignalSource::SignalSource(const DeviceStreamFormat& format, const DeviceStreamFormat& written,
                           std::unique_ptr<SignalGenerator> signal, SourceHistory& history, bool captureDriven,
                           std::function<ULONG()> busFrame)
    : m_format(format),
      m_written(written),
      m_signal(std::move(signal)),
      m_history(history),
      m_captureDriven(captureDriven),
      m_busFrame(std::move(busFrame)) {}

NTSTATUS SignalSource::Start(ULONG chunkFrames) {
    // The chunk buffers are sized here, so Read can never deliver more than chunkFrames frames at
    // once.
    m_samples.assign(size_t(chunkFrames) * m_format.channels, 0);
    m_containers.assign(m_samples.size(), 0);
    return STATUS_SUCCESS;
}

ULONG SignalSource::Read(PVOID destination, ULONG frames) {
    frames = std::min<ULONG>(frames, ULONG(m_samples.size() / m_format.channels));
    const size_t samples = size_t(frames) * m_format.channels;
    m_signal->Next(m_samples.data(), frames);
    auto* out = static_cast<UCHAR*>(destination);
    // The smaller resolution is used for both containers, so the history and the written bytes
    // hold the same valid bits.
    const ULONG bits = std::min(m_format.bitResolution, m_written.bitResolution);
    for (size_t i = 0; i < samples; ++i) {
        m_containers[i] = ContainerValue(m_samples[i], bits, m_format.containerBytes);
        sim::audio::WriteContainer(out + i * m_written.containerBytes, UCHAR(m_written.containerBytes),
                                   ContainerValue(m_samples[i], bits, m_written.containerBytes));
    }
    // The bus frame is read after the chunk is written, tagging these samples with the time they
    // were produced.
    m_history.Append(m_containers.data(), frames, m_busFrame());
    return frames;
}

}  // namespace brk7sim
