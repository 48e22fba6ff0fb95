/*
 * Finds the driver's WaveRT playback pin and, when recording, its capture pin on the registered
 * subdevices. It checks that each endpoint streams integer PCM at the chosen rate, then drives one
 * audio stack client per pin. Calls go Find, then Open, Run and Stop. Open builds the clients with
 * lambdas that forward to m_source and m_sink, and Run fills those members later. This lets the
 * clients exist before the caller supplies its callbacks. Stop returns the clients' figures, with
 * playback first.
 */
#include "windows_endpoints.h"

#include "nt_status_names.h"
#include "sim/portcls_control.h"
#include "sim/wave_data_format.h"
#include "sim/wave_rt_pin.h"

namespace brk7sim {
namespace {

// Client latencies are in 100-ns units: 100,000 units make 10 ms.
constexpr double k100nsPerMs = 10'000;

WindowsClientFigures FiguresOf(const char* direction, sim::audio::AudioStackClient& client) {
    const sim::audio::ClientReport report = client.Report();
    WindowsClientFigures figures;
    figures.direction = direction;
    figures.bufferFrames = report.bufferFrames;
    figures.services = report.services;
    figures.glitches = report.glitches;
    figures.positionJumps = report.positionJumps;
    figures.positionRegressions = report.positionRegressions;
    figures.stalls = report.stalls;
    figures.hardwareLatencyMs = double(report.hardwareLatency) / k100nsPerMs;
    figures.streamLatencyMs = double(report.streamLatency) / k100nsPerMs;
    // The failure text is set only when the report carries a failing status, so Clean() depends on
    // it.
    if (!NT_SUCCESS(report.failure)) figures.failure = report.failedCall + ": " + NtStatusName(report.failure);
    figures.notes = report.notes;
    figures.violations = report.violations;
    return figures;
}

}  // namespace

std::optional<WaveRtPinRef> FindWaveRtPin(PDEVICE_OBJECT device, bool capture) {
    // The first subdevice with a port and a streaming pin of the direction wins; subdevices
    // without a port are skipped.
    for (const std::string& name : sim::portcls::RegisteredSubdevices(device)) {
        const PUNKNOWN port = sim::portcls::SubdevicePort(device, name);
        if (port == nullptr) continue;
        if (const std::optional<ULONG> pin = sim::portcls::StreamingPin(port, capture)) return WaveRtPinRef{port, *pin};
    }
    return std::nullopt;
}

std::optional<DeviceStreamFormat> EndpointStreamFormat(const WaveRtPinRef& pin, ULONG rate, std::string* problem) {
    std::vector<UCHAR> format;
    const NTSTATUS status = sim::audio::EndpointFormat(pin.port, pin.id, rate, &format);
    if (!NT_SUCCESS(status)) {
        *problem = "the pin offers the audio stack no format at " + std::to_string(rate) + " Hz: " + NtStatusName(status);
        return std::nullopt;
    }
    // Any subtype other than PCM, such as float, is refused.
    if (!IsEqualGUID(sim::portcls::AsDataFormat(format)->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
        *problem = "the endpoint streams a format other than integer PCM, which run does not play";
        return std::nullopt;
    }
    const WAVEFORMATEX& wave = sim::portcls::WaveFormatIn(format);
    // The container size is the block alignment divided by the channels: 2 channels in 8-byte
    // blocks give 4-byte containers. The valid bits are kept separately.
    return DeviceStreamFormat{wave.nSamplesPerSec, wave.nChannels, ULONG(wave.nBlockAlign / wave.nChannels),
                              sim::portcls::ValidBitsOf(wave)};
}

// The rate is kept for Open; an empty result means success, otherwise it is the problem.
std::optional<std::string> WindowsClients::Find(PDEVICE_OBJECT device, ULONG rate, bool record) {
    m_rate = rate;
    const std::optional<WaveRtPinRef> playback = FindWaveRtPin(device, false);
    if (!playback) return "the driver registered no WaveRT playback pin";
    m_playbackPin = *playback;
    std::string problem;
    const std::optional<DeviceStreamFormat> playbackFormat = EndpointStreamFormat(m_playbackPin, rate, &problem);
    if (!playbackFormat) return "playback: " + problem;
    m_playbackFormat = *playbackFormat;
    // Without recording, there is no capture pin and the capture format stays default, whose 0
    // channels mean nothing is recorded.
    if (!record) return std::nullopt;
    // The capture pin is stored even when its format check then fails.
    m_capturePin = FindWaveRtPin(device, true);
    if (!m_capturePin) return "the driver registered no WaveRT capture pin to record from";
    const std::optional<DeviceStreamFormat> captureFormat = EndpointStreamFormat(*m_capturePin, rate, &problem);
    if (!captureFormat) return "capture: " + problem;
    m_captureFormat = *captureFormat;
    return std::nullopt;
}

NTSTATUS WindowsClients::Open(LONGLONG bufferDuration, const char** step) {
    sim::audio::ClientOptions options;
    options.bufferDuration = bufferDuration;
    options.sharedRate = m_rate;
    // The lambda captures `this` and calls whatever m_source holds at the time, which is the
    // source Run sets.
    options.source = [this](ULONGLONG first, PUCHAR frames, ULONG count) { m_source(first, frames, count); };
    *step = "opening the WaveRT playback pin";
    m_player = std::make_unique<sim::audio::AudioStackClient>(m_playbackPin.port, m_playbackPin.id, options);
    NTSTATUS status = m_player->Open();
    // The capture client is not made when playback failed to open or when there is no capture pin.
    if (!NT_SUCCESS(status) || !m_capturePin) return status;
    // The recorder gets only a sink; the player's source forwarder is cleared.
    options.source = nullptr;
    options.sink = [this](ULONGLONG first, const UCHAR* frames, ULONG count) { m_sink(first, frames, count); };
    *step = "opening the WaveRT capture pin";
    m_recorder = std::make_unique<sim::audio::AudioStackClient>(m_capturePin->port, m_capturePin->id, options);
    return m_recorder->Open();
}

NTSTATUS WindowsClients::Run(sim::audio::FrameSource source, sim::audio::FrameSink sink, const char** step) {
    m_source = std::move(source);
    m_sink = std::move(sink);
    *step = "running the WaveRT playback client";
    // The player runs first, so the playback side is moving before capture starts.
    NTSTATUS status = m_player->Run();
    if (!NT_SUCCESS(status) || m_recorder == nullptr) return status;
    *step = "running the WaveRT capture client";
    return m_recorder->Run();
}

// Stops capture before playback. Inserting the playback figures at the front keeps playback first
// in the result. Resetting destroys each client together with its forwarding lambdas.
std::vector<WindowsClientFigures> WindowsClients::Stop() {
    std::vector<WindowsClientFigures> figures;
    if (m_recorder != nullptr) {
        m_recorder->Stop();
        figures.push_back(FiguresOf("capture", *m_recorder));
        m_recorder.reset();
    }
    if (m_player != nullptr) {
        m_player->Stop();
        figures.insert(figures.begin(), FiguresOf("playback", *m_player));
        m_player.reset();
    }
    return figures;
}

}  // namespace brk7sim
