// Test endpoints of the streaming engine's clients: a playback source that plays a ramp and a
// capture sink that counts what arrives.
#pragma once

#include <atomic>

#include "engine/stream_endpoints.h"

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

}  // namespace coretest
