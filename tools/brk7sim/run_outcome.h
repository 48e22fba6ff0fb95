// What one run at one rate found: the figures report.json and the summary are written from.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fault_schedule.h"
#include "run_endpoints.h"
#include "sim/audio_stream_status.h"
#include "stream_monitor.h"
#include "windows_endpoints.h"

namespace brk7sim {

struct FeedbackStatistics {
    std::string format;  // "10.14 per frame" or "16.16 per microframe"
    ULONGLONG samples = 0;
    double minimumHz = 0;
    double meanHz = 0;
    double maximumHz = 0;
};

struct RunOutcome {
    // "ok"; "discontinuities" (the run ended, with discontinuities or xruns after start-up);
    // "refused" (the driver would not stream the device at the rate); "failed" (the run could
    // not be made: the driver did not start, the signal never reached the output ...).
    std::string result;
    std::string reason;  // empty when ok
    std::string directory;  // where the files went

    ULONG rate = 0;
    std::string clock;
    bool release2 = false;
    bool highSpeed = false;
    std::string feedbackMode;  // "explicit", "implicit", "none"
    std::string pacing;        // "capture" (frames placed ahead at capture completions) or "submission"
    DeviceStreamFormat playback;
    DeviceStreamFormat capture;  // channels 0: none

    double audioSeconds = 0;  // bus time from the signal's first frame at the output to the end
    MonitorResults monitor;
    // Device counters: since the signal started, and over the whole run.
    ULONG underruns = 0;
    ULONG overruns = 0;
    ULONG captureOverruns = 0;
    ULONG restarts = 0;
    sim::audio::PlaybackStatus playbackTotals;
    sim::audio::CaptureStatus captureTotals;
    ULONG totalRestarts = 0;

    std::optional<FeedbackStatistics> feedback;
    double latencyTargetMs = 0;
    // Through the private channel: the client's buffer, buffer switches and resets it followed.
    ULONG asioBufferFrames = 0;
    ULONG asioSwitches = 0;
    ULONG asioResets = 0;
    // Through the Windows audio path: the clients' buffer and what each noticed.
    ULONG windowsBufferMs = 0;
    std::vector<WindowsClientFigures> windowsClients;
    double driverCpuMsPerAudioSecond = 0;

    std::vector<FaultSpec> faults;
    std::vector<std::optional<double>> faultsAppliedAt;
    std::string driverErrors;  // the driver's traced error lines

    std::vector<std::string> files;  // written, relative to `directory`
    std::string plotProblem;         // why timeline.png is missing, when it is

    bool Clean() const { return result == "ok"; }
};

}  // namespace brk7sim
