// Test endpoints of the streaming engine's clients: playback sources of a ramp and of the
// devices' test signal, a capture sink that counts what arrives and one that checks it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/stream_endpoints.h"
#include "sim/audio_test_signal.h"
#include "sim/stream_checker.h"

namespace coretest {

// Each frame of the ramp is one step above the last, in every channel.
inline constexpr LONG kRampStep = 256;

// An endless ramp in 32-bit integer frames at the device's rate and channel count.
class RampSource final : public PlaybackSource {
public:
    RampSource(ULONG channels, ULONG rate) : m_channels(channels), m_rate(rate) {}
    ActiveFormat Format() override { return {0, kFormatTagPcm, 32, m_channels, m_rate}; }
    ULONG Read(PVOID destination, ULONG frames) override {
        auto* samples = static_cast<LONG*>(destination);
        for (ULONG frame = 0; frame < frames; ++frame) {
            ++m_next;
            for (ULONG channel = 0; channel < m_channels; ++channel) samples[frame * m_channels + channel] = m_next * kRampStep;
        }
        m_framesRead += frames;
        return frames;
    }
    bool IsCaptureDriven() override { return false; }
    bool IsStarted() override { return true; }
    NTSTATUS Start(ULONG) override { return STATUS_SUCCESS; }
    void Notify() override {}
    void Stop() override {}

    std::atomic<ULONGLONG> m_framesRead{0};

private:
    ULONG m_channels;
    ULONG m_rate;
    LONG m_next = 0;
};

class CountingSink final : public CaptureSink {
public:
    explicit CountingSink(ActiveFormat format) : m_format(format) {}
    ActiveFormat Format() override { return m_format; }
    ULONG Write(const UCHAR* buffer, ULONG frames) override {
        if (buffer == nullptr) {
            ++m_losses;
        } else {
            m_frames += frames;
        }
        return frames;
    }
    NTSTATUS Start(ULONG, ULONG) override { return STATUS_SUCCESS; }
    void Stop() override {}

    std::atomic<ULONGLONG> m_frames{0};
    std::atomic<ULONG> m_losses{0};

private:
    ActiveFormat m_format;
};

// The test signal in 32-bit containers with `bits` significant bits, so that the conversion
// to the device's container keeps every bit of it. Paced by capture, it is read as capture
// transfers complete, as a low-latency client's buffer fills; `clock`, when given, tells the
// time each read took place, and the source keeps when signal frames were read for latency.
class SignalSource final : public PlaybackSource {
public:
    using Clock = std::function<ULONGLONG()>;  // bus microframes
    SignalSource(ULONG channels, ULONG rate, UCHAR bits, bool captureDriven = false, Clock clock = nullptr)
        : m_channels(channels), m_rate(rate), m_bits(bits), m_captureDriven(captureDriven), m_clock(std::move(clock)) {}
    ActiveFormat Format() override { return {0, kFormatTagPcm, 32, m_channels, m_rate}; }
    ULONG Read(PVOID destination, ULONG frames) override {
        if (m_clock && frames != 0) {
            std::lock_guard<std::mutex> guard(m_readsLock);
            m_reads.push_back({m_next, m_clock()});
        }
        auto* samples = static_cast<LONG*>(destination);
        for (ULONG frame = 0; frame < frames; ++frame, ++m_next) {
            for (ULONG channel = 0; channel < m_channels; ++channel) {
                samples[frame * m_channels + channel] = sim::audio::CaptureSample(m_next, UCHAR(channel), m_bits, 4);
            }
        }
        return frames;
    }
    bool IsCaptureDriven() override { return m_captureDriven; }
    bool IsStarted() override { return true; }
    NTSTATUS Start(ULONG) override { return STATUS_SUCCESS; }
    void Notify() override {}
    void Stop() override {}

    // The first signal frame of each read and the bus microframe the read happened in.
    struct ReadTime {
        ULONGLONG firstFrame;
        ULONGLONG microframe;
    };
    std::vector<ReadTime> Reads() {
        std::lock_guard<std::mutex> guard(m_readsLock);
        return m_reads;
    }

private:
    ULONG m_channels;
    ULONG m_rate;
    UCHAR m_bits;
    bool m_captureDriven;
    Clock m_clock;
    ULONGLONG m_next = 0;
    std::mutex m_readsLock;
    std::vector<ReadTime> m_reads;
};

// Feeds what capture delivers, in the device's containers, to a checker.
class CheckingSink final : public CaptureSink {
public:
    CheckingSink(const ActiveFormat& format, sim::audio::StreamChecker* checker)
        : m_format(format), m_checker(checker), m_samples(size_t(format.sampleRate / 100 + 64) * format.channels) {}
    ActiveFormat Format() override { return m_format; }
    ULONG Write(const UCHAR* buffer, ULONG frames) override {
        if (buffer == nullptr) {
            ++losses;
            return 0;
        }
        const UCHAR bytes = UCHAR(m_format.bitsPerSample / 8);
        const ULONG count = frames * m_format.channels;
        if (count > m_samples.size()) m_samples.resize(count);
        for (ULONG i = 0; i < count; ++i) m_samples[i] = sim::audio::ReadContainer(buffer + i * bytes, bytes);
        m_checker->Feed(m_samples.data(), frames, 0);
        return frames;
    }
    NTSTATUS Start(ULONG, ULONG) override { return STATUS_SUCCESS; }
    void Stop() override {}

    ULONG losses = 0;

private:
    ActiveFormat m_format;
    sim::audio::StreamChecker* m_checker;
    std::vector<LONG> m_samples;
};

}  // namespace coretest
