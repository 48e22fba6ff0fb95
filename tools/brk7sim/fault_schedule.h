// --fault SPEC: faults the simulation can inject, at a time into the run. SPEC is
// KIND@SECONDS[:VALUE], SECONDS counted from the moment the signal first left the device.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/audio_device.h"
#include "sim/usb_bus.h"

namespace brk7sim {

enum class FaultKind {
    ClockLoss,          // VALUE ms (default 100): every clock reads invalid, playback stops and flushes
    FeedbackStuck,      // from then on the feedback endpoint repeats its last value
    FeedbackNoisy,      // ... reports with up to 1/8 frame of noise
    FeedbackZero,       // ... reports 0
    FeedbackOutOfRange, // ... reports twice the rate
    PlaybackPacketErrors,  // VALUE (default 1) playback data packets fail on the bus
    CapturePacketErrors,   // VALUE (default 1) capture data packets fail on the bus
    CompletionStall,    // VALUE ms (default 30): the host delivers no completion for that long
    Unplug,             // the device leaves the bus
};

struct FaultSpec {
    FaultKind kind;
    double atSeconds;
    ULONG value;
    std::string text;  // as given
};

// Nothing, and `*error` set, for a SPEC that is not one of the forms above.
std::optional<FaultSpec> ParseFault(const std::string& text, std::string* error);
// One line per kind, for --help.
std::string FaultHelp();

// What a fault acts on.
struct FaultTargets {
    sim::usb::Bus& bus;
    sim::usb::VirtualDevice& usb;
    sim::audio::AudioDevice& audio;
    UCHAR playbackEndpoint;  // 0: none
    UCHAR captureEndpoint;   // 0: none
};

// Applies each fault when its time comes and ends timed ones (a clock loss).
class FaultSchedule {
public:
    explicit FaultSchedule(std::vector<FaultSpec> faults) : m_faults(std::move(faults)) {}

    // Applies what is due at `seconds` into the run.
    void Apply(double seconds, FaultTargets& targets);
    bool DeviceUnplugged() const { return m_unplugged; }
    // The times each fault was applied at, in spec order (none: not reached).
    std::vector<std::optional<double>> AppliedAt() const;

private:
    struct PacketErrors;

    std::vector<FaultSpec> m_faults;
    std::vector<std::optional<double>> m_appliedAt;
    std::optional<double> m_clockBackAt;
    bool m_unplugged = false;
    std::shared_ptr<PacketErrors> m_packetErrors;
};

}  // namespace brk7sim
