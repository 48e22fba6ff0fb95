// What `brk7sim run` was asked to do, checked: one run per rate, each on a fresh driver and
// device.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fault_schedule.h"
#include "run_clock.h"
#include "signal_generator.h"
#include "sim/audio_profile.h"

namespace brk7sim {

// The device a run plugs: a catalogue profile, or one built from a descriptor file (the file's
// bytes are what the driver reads; the profile only drives the device model).
struct RunDevice {
    std::string name;  // the profile's name, or "FILE" as given
    sim::audio::AudioProfile profile;
    std::optional<std::vector<UCHAR>> descriptorFile;
    // Descriptor file: interface numbers of the file mapped to the model's (control 0, streams 1, 2 ...).
    std::vector<std::pair<UCHAR, UCHAR>> interfaceNumbers;
};

struct RunRequest {
    RunDevice device;
    std::vector<ULONG> rates;  // empty: the rate the driver's start settles on
    double seconds = 3;
    LONG driftPpm = 0;
    RunClock clock = RunClock::Virtual;
    SignalChoice signal;
    std::vector<FaultSpec> faults;
    // 0: the run's source and sink are the engine's ASIO clients; else an ASIO client with
    // buffers of this many frames streams through the private channel, as the ASIO driver does.
    ULONG asioBufferFrames = 0;
    // The Windows audio path: the signal plays through the driver's WaveRT playback pin and,
    // with `recordPath`, the device's capture is recorded through its WaveRT capture pin into
    // that file, each pin streamed by an audio stack client with buffers of `windowsBufferMs`.
    bool windowsPath = false;
    std::string recordPath;
    ULONG windowsBufferMs = 10;
    std::string outDirectory = "brk7sim-run";
};

}  // namespace brk7sim
