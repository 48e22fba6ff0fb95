/*
 * Builds the signal `run` plays: a fixed-frequency sine, a logarithmic sweep or a looped WAV file,
 * each filling interleaved frames through Next. Sine and Sweep compute every sample from a running
 * frame counter, so successive calls continue the signal without a seam; WavSignal maps the file's
 * channels onto the stream's. MakeSignal picks the generator and refuses a WAV whose rate differs
 * from the run's.
 */
#include "signal_generator.h"

#include <algorithm>
#include <cmath>

namespace brk7sim {
namespace {

constexpr double kAmplitude = 0.5;  // -6 dBFS
constexpr double kSineHz = 997;
constexpr double kSweepFromHz = 20;
constexpr double kSweepToHz = 20000;
constexpr double kSweepTopOfRate = 0.45;
// Channel c's phase lags by c of these, so channels 0 and 1 are in quadrature.
constexpr double kQuarterPeriod = M_PI / 2;

class Sine final : public SignalGenerator {
public:
    Sine(ULONG rate, ULONG channels) : m_rate(rate), m_channels(channels) {}
    void Next(double* samples, ULONG frames) override {
        // At 48000 Hz, frame 48001 reduces to 1, giving phase 2π·997/48000, the same as frame 1.
        for (ULONG f = 0; f < frames; ++f, ++m_frame) {
            // The phase from the frame number modulo the rate: exact at any run length.
            const double phase = 2 * M_PI * std::fmod(kSineHz * double(m_frame % m_rate), m_rate) / m_rate;
            for (ULONG c = 0; c < m_channels; ++c) samples[f * m_channels + c] = kAmplitude * std::sin(phase - c * kQuarterPeriod);
        }
    }

private:
    const ULONG m_rate;
    const ULONG m_channels;
    ULONGLONG m_frame = 0;
};

class Sweep final : public SignalGenerator {
public:
    // At 44100 Hz the top is 0.45 × 44100 = 19845 Hz, at 48000 Hz it stays 20000 Hz; the length is
    // at least one frame, so the modulo below never divides by zero.
    Sweep(ULONG rate, ULONG channels, double seconds)
        : m_rate(rate),
          m_channels(channels),
          m_length(std::max<ULONGLONG>(1, ULONGLONG(seconds * rate))),
          m_to(std::min(kSweepToHz, kSweepTopOfRate * rate)) {}
    void Next(double* samples, ULONG frames) override {
        const double octaves = std::log(m_to / kSweepFromHz);
        const double length = double(m_length) / m_rate;
        for (ULONG f = 0; f < frames; ++f, ++m_frame) {
            const double t = double(m_frame % m_length) / m_rate;
            // The frequency rises exponentially: 20 Hz at t = 0, m_to at t = length; t wraps at
            // m_length frames, so the sweep starts over.
            const double phase = 2 * M_PI * kSweepFromHz * length / octaves * (std::exp(t * octaves / length) - 1);
            for (ULONG c = 0; c < m_channels; ++c) samples[f * m_channels + c] = kAmplitude * std::sin(phase - c * kQuarterPeriod);
        }
    }

private:
    const ULONG m_rate;
    const ULONG m_channels;
    const ULONGLONG m_length;  // frames
    const double m_to;
    ULONGLONG m_frame = 0;
};

class WavSignal final : public SignalGenerator {
public:
    WavSignal(std::unique_ptr<WavReader> reader, ULONG channels) : m_reader(std::move(reader)), m_channels(channels) {}
    void Next(double* samples, ULONG frames) override {
        const ULONG fileChannels = m_reader->Info().channels;
        m_file.resize(size_t(frames) * fileChannels);
        m_reader->ReadLooped(m_file.data(), frames);
        for (ULONG f = 0; f < frames; ++f) {
            for (ULONG c = 0; c < m_channels; ++c) {
                // `from` is 0 for a mono file; a `from` at or past fileChannels yields 0, so a
                // 2-channel file on 4 channels leaves channels 2 and 3 silent.
                const ULONG from = fileChannels == 1 ? 0 : c;
                samples[f * m_channels + c] = from < fileChannels ? m_file[size_t(f) * fileChannels + from] : 0;
            }
        }
    }

private:
    const std::unique_ptr<WavReader> m_reader;
    const ULONG m_channels;
    std::vector<double> m_file;
};

}  // namespace

std::string SignalChoice::Name() const {
    switch (kind) {
    case SignalKind::Sine:
        return "sine";
    case SignalKind::Sweep:
        return "sweep";
    case SignalKind::Wav:
        break;
    }
    return wavPath;
}

std::unique_ptr<SignalGenerator> MakeSignal(const SignalChoice& choice, ULONG rate, ULONG channels, double seconds,
                                            std::string* error) {
    switch (choice.kind) {
    case SignalKind::Sine:
        return std::make_unique<Sine>(rate, channels);
    case SignalKind::Sweep:
        return std::make_unique<Sweep>(rate, channels, seconds);
    case SignalKind::Wav:
        break;
    }
    auto reader = std::make_unique<WavReader>(choice.wavPath, error);
    // The reader is handed `error` for its own failures; an invalid one returns null.
    if (!reader->Valid()) return nullptr;
    if (reader->Info().rate != rate) {
        *error = choice.wavPath + ": the WAV file is at " + std::to_string(reader->Info().rate) +
                 " Hz and the run at " + std::to_string(rate) + " Hz; run has no resampler";
        return nullptr;
    }
    return std::make_unique<WavSignal>(std::move(reader), channels);
}

}  // namespace brk7sim
