/*
 * Gives a virtual USB audio device its behaviour by routing bus traffic to one Stream per
 * streaming interface of the profile. Each public method except the constructor takes m_lock, so
 * bus callbacks and test-thread queries never interleave. Control requests go to the clock model,
 * the unit controls or the endpoint rates. Interface selection starts or stops a stream. Data and
 * feedback packets are matched to streams by endpoint. Each packet is gated on clock validity and
 * given the stream's rate, plus drift only for asynchronous alternates.
 */
#include "sim/audio_device.h"

#include "capture_stream.h"
#include "class_request.h"
#include "clock_model.h"
#include "endpoint_rates.h"
#include "playback_stream.h"
#include "profile_queries.h"
#include "sim/audio_descriptor_builder.h"
#include "unit_controls.h"

namespace sim::audio {
namespace {

// StreamModeRequestLocked compares the whole bmRequestType with this value, so a vendor request
// addressed to any recipient other than an interface reaches that handler and stalls there.
constexpr UCHAR kStreamModeRequestType = 0x41;  // vendor, host to device, interface
constexpr UCHAR kStreamModeRequest = 0x00;

}  // namespace

// One streaming interface: its direction is fixed by its first alternate setting's endpoint.
struct AudioDevice::Stream {
    // Points into m_profile.streams, so that vector must not be resized while the device lives.
    const StreamingInterface* definition;
    // Derived from the stream's index in the profile by StreamingInterfaceNumber; FindStream
    // matches wIndex and SET_INTERFACE against it.
    UCHAR interfaceNumber;
    std::unique_ptr<PlaybackStream> playback;  // exactly one of the two
    std::unique_ptr<CaptureStream> capture;
    // Alternate setting n selects alternates[n - 1], because setting 0 is the idle one and is not
    // listed.
    const StreamAlternate* current = nullptr;  // null while on alternate setting 0
};

// busClock may be empty, in which case ControlRequest uses 0 as the current frame;
// recordingLimitFrames is handed to each playback stream.
AudioDevice::AudioDevice(AudioProfile profile, BusClock busClock, ULONGLONG recordingLimitFrames)
    : m_profile(std::move(profile)),
      m_busClock(std::move(busClock)),
      m_clocks(std::make_unique<ClockModel>(m_profile)),
      m_units(std::make_unique<UnitControls>(m_profile)),
      m_endpointRates(std::make_unique<EndpointRates>(m_profile)) {
    for (size_t i = 0; i < m_profile.streams.size(); ++i) {
        const StreamingInterface& definition = m_profile.streams[i];
        auto stream = std::make_unique<Stream>(Stream{&definition, StreamingInterfaceNumber(i), nullptr, nullptr});
        // Only an interface whose first alternate is an IN endpoint becomes capture; an interface
        // with no alternates at all falls to the playback branch.
        if (!definition.alternates.empty() && IsCapture(definition.alternates.front())) {
            stream->capture = std::make_unique<CaptureStream>(m_profile);
        } else {
            stream->playback = std::make_unique<PlaybackStream>(m_profile, recordingLimitFrames);
        }
        m_streams.push_back(std::move(stream));
    }
}

// Defined here, where ClockModel, UnitControls, EndpointRates and the stream types are complete,
// so the unique_ptr members can be destroyed.
AudioDevice::~AudioDevice() = default;

// Read by DriftOf on every packet and interval end, so the change reaches the next one; it only
// affects asynchronous alternates.
void AudioDevice::SetDriftPpm(LONG ppm) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_driftPpm = ppm;
}

// Both records are kept because ClockValid reads the clock model for release 2 profiles and the
// plain flag for earlier ones.
void AudioDevice::SetClockLost(bool lost) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_clocks->SetLost(lost);
    m_clockLost = lost;
}

void AudioDevice::SetFeedbackFault(FeedbackFault fault) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_feedbackFault = fault;
}

bool AudioDevice::SetConnected(UCHAR terminal, bool connected) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_units->SetConnected(terminal, connected);
}

ULONG AudioDevice::ClockRate(UCHAR clockId) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_clocks->RateOf(clockId);
}

UCHAR AudioDevice::SelectedClockPin(UCHAR selectorId) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_clocks->SelectedPin(selectorId);
}

ULONG AudioDevice::EndpointRate(UCHAR endpoint) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_endpointRates->Rate(endpoint);
}

std::optional<bool> AudioDevice::Mute(UCHAR unit, UCHAR channel) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_units->Mute(unit, channel);
}

std::optional<SHORT> AudioDevice::Volume(UCHAR unit, UCHAR channel) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_units->Volume(unit, channel);
}

std::vector<StreamModeRequest> AudioDevice::StreamModeRequests() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_streamModes;
}

// An unknown interface number, or a capture interface, is ignored without error.
void AudioDevice::SetPlaybackObserver(UCHAR interfaceNumber, PlaybackObserver observer) {
    std::lock_guard<std::mutex> guard(m_lock);
    Stream* stream = FindStream(interfaceNumber);
    if (stream != nullptr && stream->playback) stream->playback->SetObserver(std::move(observer));
}

// Unknown and capture interfaces yield a default-constructed status rather than failing.
PlaybackStatus AudioDevice::Playback(UCHAR interfaceNumber) const {
    std::lock_guard<std::mutex> guard(m_lock);
    const Stream* stream = FindStream(interfaceNumber);
    return stream != nullptr && stream->playback ? stream->playback->Status() : PlaybackStatus{};
}

PlayedAudio AudioDevice::Played(UCHAR interfaceNumber) const {
    std::lock_guard<std::mutex> guard(m_lock);
    const Stream* stream = FindStream(interfaceNumber);
    return stream != nullptr && stream->playback ? stream->playback->Played() : PlayedAudio{};
}

CaptureStatus AudioDevice::Capture(UCHAR interfaceNumber) const {
    std::lock_guard<std::mutex> guard(m_lock);
    const Stream* stream = FindStream(interfaceNumber);
    return stream != nullptr && stream->capture ? stream->capture->Status() : CaptureStatus{};
}

usb::ControlResult AudioDevice::ControlRequest(const usb::SetupPacket& setup, std::vector<UCHAR>& data) {
    const ULONG now = m_busClock ? m_busClock() : 0;  // before the lock: it takes the bus lock
    std::lock_guard<std::mutex> guard(m_lock);
    // Vendor-type requests go to the stream-mode handler; any type other than vendor or class,
    // such as a standard request, stalls.
    if (setup.Type() == 0x40) return StreamModeRequestLocked(setup);
    if (setup.Type() != 0x20) return usb::ControlResult::Stall;
    std::optional<usb::ControlResult> result;
    // Class requests reach the clock model first and then the unit controls, but only when sent to
    // the control interface; class requests to a streaming interface stall.
    if (setup.Recipient() == 1 && (setup.wIndex & 0xFF) == kControlInterfaceNumber) {
        result = m_clocks->Request(setup, data, now);
        if (!result) result = m_units->Request(setup, data);
    } else if (setup.Recipient() == 2) {
        result = m_endpointRates->Request(setup, data);
    }
    // An empty optional means no handler claimed the request, which the host sees as a stall.
    return result.value_or(usb::ControlResult::Stall);
}

// Records each accepted request in arrival order, repeats included. It stalls unless the profile
// enables the request, type and request match exactly, there is no data stage, and wIndex names a
// streaming interface.
usb::ControlResult AudioDevice::StreamModeRequestLocked(const usb::SetupPacket& setup) {
    const UCHAR interfaceNumber = UCHAR(setup.wIndex & 0xFF);
    if (!m_profile.streamModeRequest || setup.bmRequestType != kStreamModeRequestType ||
        setup.bRequest != kStreamModeRequest || setup.wLength != 0 || FindStream(interfaceNumber) == nullptr) {
        return usb::ControlResult::Stall;
    }
    m_streamModes.push_back({interfaceNumber, setup.wValue});
    return usb::ControlResult::Ack;
}

// Every stream returns to its idle state whatever the configuration value, 0 included.
void AudioDevice::ConfigurationSet(UCHAR configurationValue) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& stream : m_streams) {
        stream->current = nullptr;
        if (stream->playback) stream->playback->Stop();
        if (stream->capture) stream->capture->Stop();
    }
}

void AudioDevice::InterfaceSet(UCHAR interfaceNumber, UCHAR alternateSetting) {
    std::lock_guard<std::mutex> guard(m_lock);
    Stream* stream = FindStream(interfaceNumber);
    if (stream == nullptr) return;
    const auto& alternates = stream->definition->alternates;
    // With three alternates, setting 2 selects alternates[1], while setting 0 or setting 4 stops
    // the stream.
    const bool streaming = alternateSetting >= 1 && alternateSetting <= alternates.size();
    stream->current = streaming ? &alternates[alternateSetting - 1] : nullptr;
    if (stream->playback) {
        // Reselecting the current setting starts the stream again; for capture, Start calls Stop
        // first, so its clock restarts.
        streaming ? stream->playback->Start(*stream->current, alternateSetting) : stream->playback->Stop();
    } else {
        streaming ? stream->capture->Start(*stream->current, alternateSetting) : stream->capture->Stop();
    }
}

ULONG AudioDevice::ProduceIn(const usb::PacketContext& packet, UCHAR* data) {
    std::lock_guard<std::mutex> guard(m_lock);
    bool feedback = false;
    // Only streams with a selected alternate are searched, so an IN token to an idle interface
    // gets a zero-length packet.
    Stream* stream = StreamOfEndpoint(packet.endpoint, feedback);
    if (stream == nullptr) return 0;
    if (feedback) {
        // A feedback endpoint belonging to a capture stream answers with zero bytes.
        return stream->playback
                   ? stream->playback->Feedback(RateOf(*stream), DriftOf(*stream), m_feedbackFault, data, packet.maxBytes)
                   : 0;
    }
    if (!stream->capture) return 0;
    // While the clock is invalid, the packet goes out empty and is only counted as silenced.
    if (!ClockValid(*stream, packet.frame)) {
        stream->capture->Silenced();
        return 0;
    }
    return stream->capture->Produce(packet.busInterval, ServiceIntervalsOf(*stream), RateOf(*stream), DriftOf(*stream),
                                    data, packet.maxBytes);
}

void AudioDevice::ConsumeOut(const usb::PacketContext& packet, const UCHAR* data) {
    std::lock_guard<std::mutex> guard(m_lock);
    bool feedback = false;
    Stream* stream = StreamOfEndpoint(packet.endpoint, feedback);
    // OUT data sent to a feedback endpoint, or to a capture stream, is dropped.
    if (stream == nullptr || feedback || !stream->playback) return;
    if (!ClockValid(*stream, packet.frame)) {
        stream->playback->Silenced();
        return;
    }
    stream->playback->Consume(packet.busInterval, ServiceIntervalsOf(*stream), RateOf(*stream), DriftOf(*stream), data,
                              packet.maxBytes);
}

// Runs at the end of each bus interval, so the capture FIFO and playback timing advance even when
// the host sends no packet; idle streams are skipped.
void AudioDevice::IntervalEnded(const usb::IntervalContext& interval) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& stream : m_streams) {
        if (stream->current == nullptr) continue;
        const bool valid = ClockValid(*stream, interval.frame);
        const ULONG rate = RateOf(*stream);
        if (stream->playback) {
            valid ? stream->playback->IntervalEnded(interval.busInterval, ServiceIntervalsOf(*stream), rate, DriftOf(*stream))
                  : stream->playback->ClockLost();
        } else {
            // An invalid clock stops the capture stream's clock, and the clock starts over with
            // the next produced packet.
            valid ? stream->capture->IntervalEnded(interval.busInterval, rate, DriftOf(*stream)) : stream->capture->ClockLost();
        }
    }
}

// Only an asynchronous endpoint runs from a clock of the device's own: a synchronous one is
// locked to the bus's frames and an adaptive one follows the host's data, so neither drifts.
LONG AudioDevice::DriftOf(const Stream& stream) const {
    return stream.current != nullptr && stream.current->sync == SyncType::Asynchronous ? m_driftPpm : 0;
}

AudioDevice::Stream* AudioDevice::FindStream(UCHAR interfaceNumber) const {
    for (const auto& stream : m_streams) {
        if (stream->interfaceNumber == interfaceNumber) return stream.get();
    }
    return nullptr;
}

// Streams are searched in profile order, and a data endpoint matches before the same stream's
// feedback endpoint; `feedback` is written only when a stream is found.
AudioDevice::Stream* AudioDevice::StreamOfEndpoint(UCHAR endpoint, bool& feedback) const {
    for (const auto& stream : m_streams) {
        const StreamAlternate* current = stream->current;
        if (current == nullptr) continue;
        if (current->endpoint == endpoint) {
            feedback = false;
            return stream.get();
        }
        if (current->feedback && current->feedback->address == endpoint) {
            feedback = true;
            return stream.get();
        }
    }
    return nullptr;
}

// For release 2, this is the rate of the clock linked to the stream's terminal; otherwise it is
// the endpoint's own sampling frequency, which is 0 while the stream is idle.
ULONG AudioDevice::RateOf(const Stream& stream) const {
    if (m_profile.release == ClassRelease::V2) {
        return m_clocks->RateOf(TerminalClock(m_profile, stream.definition->terminalLink));
    }
    return stream.current != nullptr ? m_endpointRates->Rate(stream.current->endpoint) : 0;
}

// Earlier releases have no clock entities, so one device-wide flag stands for every stream.
bool AudioDevice::ClockValid(const Stream& stream, ULONG frame) const {
    if (m_profile.release != ClassRelease::V2) return !m_clockLost;
    return m_clocks->IsValid(TerminalClock(m_profile, stream.definition->terminalLink), frame);
}

// Requires a selected alternate; every caller reaches this only through StreamOfEndpoint or after
// skipping idle streams.
ULONG AudioDevice::ServiceIntervalsOf(const Stream& stream) const {
    return ServiceIntervals(m_profile.speed, stream.current->interval);
}

PluggedAudioDevice PlugAudioDevice(usb::Bus& bus, const AudioProfile& profile) {
    // The lambda captures the bus by reference, so the bus must outlive the returned device.
    auto audio = std::make_shared<AudioDevice>(profile, [&bus] { return bus.CurrentFrame(); });
    usb::VirtualDevice& device = bus.Plug(DescribeDevice(profile), audio);
    return {device, std::move(audio)};
}

}  // namespace sim::audio
