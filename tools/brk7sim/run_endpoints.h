// The run's ends of the driver's streams, plugged into the engine as its ASIO clients are: a
// playback source that plays the chosen signal in the device's own format (so the converter
// copies and the device plays exactly the source's samples) and keeps what it produced for the
// played-frame matcher, and a capture sink that passes what it receives to the monitor. Both are
// called by the engine under its client locks at DISPATCH_LEVEL.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "engine/stream_endpoints.h"
#include "signal_generator.h"
#include "source_history.h"

namespace brk7sim {

// A stream's format as the device carries it.
struct DeviceStreamFormat {
    ULONG rate = 0;
    ULONG channels = 0;
    ULONG containerBytes = 0;
    ULONG bitResolution = 0;  // the valid bits, at the top of the container
    ActiveFormat Active() const {
        return {kPcmData, kFormatTagPcm, containerBytes * 8, channels, rate};
    }
};

class SignalSource final : public PlaybackSource {
public:
    // `busFrame` reads the bus clock; `captureDriven`: frames are placed ahead at capture
    // completions, as for an ASIO host that records too. The history keeps the samples as the
    // device plays them (`format`); `written` is the containers the source fills, which a
    // client's conversion widens or narrows exactly to `format` (the same bits at the top).
    SignalSource(const DeviceStreamFormat& format, const DeviceStreamFormat& written,
                 std::unique_ptr<SignalGenerator> signal, SourceHistory& history, bool captureDriven,
                 std::function<ULONG()> busFrame);

    ActiveFormat Format() override { return m_format.Active(); }
    ULONG Read(PVOID destination, ULONG frames) override;
    bool IsCaptureDriven() override { return m_captureDriven; }
    bool IsStarted() override { return true; }
    NTSTATUS Start(ULONG chunkFrames) override;
    void Notify() override {}
    void Stop() override {}

private:
    const DeviceStreamFormat m_format;
    const DeviceStreamFormat m_written;
    const std::unique_ptr<SignalGenerator> m_signal;
    SourceHistory& m_history;
    const bool m_captureDriven;
    const std::function<ULONG()> m_busFrame;
    std::vector<double> m_samples;    // one chunk, sized by Start
    std::vector<LONG> m_containers;
};

class RecordingSink final : public CaptureSink {
public:
    // `deliver(bytes, frames)` gets every captured block; a null `bytes` tells of a lost one.
    RecordingSink(const DeviceStreamFormat& format, std::function<void(const UCHAR*, ULONG)> deliver)
        : m_format(format), m_deliver(std::move(deliver)) {}

    ActiveFormat Format() override { return m_format.Active(); }
    ULONG Write(const UCHAR* buffer, ULONG frames) override {
        m_deliver(buffer, frames);
        return frames;
    }
    NTSTATUS Start(ULONG chunkFrames, ULONG deviceBytesPerFrame) override { return STATUS_SUCCESS; }
    void Stop() override {}

private:
    const DeviceStreamFormat m_format;
    const std::function<void(const UCHAR*, ULONG)> m_deliver;
};

// `sample` in [-1, 1] as a container value: rounded to `bitResolution` bits, clipped, placed at
// the top of a container of `containerBytes`, sign-extended.
LONG ContainerValue(double sample, ULONG bitResolution, ULONG containerBytes);

}  // namespace brk7sim
