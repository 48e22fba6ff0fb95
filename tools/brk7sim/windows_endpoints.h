// The Windows audio path of a run: the driver's WaveRT pins as the operating system finds them
// on the device's registered wave filters, each streamed by an audio stack client the way the
// system's audio engine streams a shared-mode endpoint (event-driven, two periods per buffer).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "km/types.h"
#include "run_endpoints.h"
#include "sim/audio_stack_client.h"

namespace brk7sim {

struct WaveRtPinRef {
    PUNKNOWN port = nullptr;
    ULONG id = 0;
};

// The streaming pin of the direction on the first registered wave filter that has one.
std::optional<WaveRtPinRef> FindWaveRtPin(PDEVICE_OBJECT device, bool capture);

// The endpoint's format at `rate` as the device's samples: empty with `*problem` set when the
// pin offers none or offers a format other than integer PCM.
std::optional<DeviceStreamFormat> EndpointStreamFormat(const WaveRtPinRef& pin, ULONG rate, std::string* problem);

// What one client noticed, for the report.
struct WindowsClientFigures {
    std::string direction;  // "playback" or "capture"
    ULONG bufferFrames = 0;
    ULONGLONG services = 0;
    ULONG glitches = 0;
    ULONG positionJumps = 0;
    ULONG positionRegressions = 0;
    ULONG stalls = 0;
    double hardwareLatencyMs = 0;  // what the stream reports to the system
    double streamLatencyMs = 0;    // the buffer plus that
    std::string failure;           // the call that failed, with its status
    std::vector<std::string> notes;
    std::vector<std::string> violations;  // the miniport broke the port's contract

    bool Clean() const {
        return glitches == 0 && positionJumps == 0 && positionRegressions == 0 && stalls == 0 && failure.empty() &&
               violations.empty();
    }
};

// The run's playback pin and, when it records, its capture pin with their clients.
class WindowsClients {
public:
    // Finds the pins and the formats their endpoints stream at, with `rate` chosen for both in
    // the system's sound settings; the problem when it cannot.
    std::optional<std::string> Find(PDEVICE_OBJECT device, ULONG rate, bool record);
    const DeviceStreamFormat& PlaybackFormat() const { return m_playbackFormat; }
    // channels 0: nothing recorded.
    const DeviceStreamFormat& CaptureFormat() const { return m_captureFormat; }

    // Opens the pins with buffers of `bufferDuration` (100-ns units): from here on the device
    // has its formats. `*step` names the client that failed.
    NTSTATUS Open(LONGLONG bufferDuration, const char** step);
    // Runs the player (which prefills its buffer from `source` first), then the recorder.
    NTSTATUS Run(sim::audio::FrameSource source, sim::audio::FrameSink sink, const char** step);
    // Stops and closes both; what each noticed.
    std::vector<WindowsClientFigures> Stop();

private:
    ULONG m_rate = 0;
    WaveRtPinRef m_playbackPin;
    std::optional<WaveRtPinRef> m_capturePin;
    DeviceStreamFormat m_playbackFormat;
    DeviceStreamFormat m_captureFormat;
    // Set by Run; the clients are made with forwarders to them before.
    sim::audio::FrameSource m_source;
    sim::audio::FrameSink m_sink;
    std::unique_ptr<sim::audio::AudioStackClient> m_player;
    std::unique_ptr<sim::audio::AudioStackClient> m_recorder;
};

}  // namespace brk7sim
