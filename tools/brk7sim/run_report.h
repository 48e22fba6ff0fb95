// report.json (nlohmann-json; keys below) and the text summary of the runs of `brk7sim run`.
//
// report.json of one run:
//   device {name, release, highSpeed, feedbackMode}, clock, rate, requestedSeconds,
//   audioSeconds, driftPpm, signal, pacing, result, reason,
//   format {playback, capture: {channels, containerBits, bitResolution} or null},
//   xruns {underruns, overruns, captureOverruns, lostCaptureTransfers, restarts} (after the
//   signal started), totals {underruns, overruns, captureOverruns, restarts} (the whole run),
//   discontinuities [{stream, kind, position, seconds, frames, busMicroframe}] (positions in
//   frames of played.wav / captured.wav),
//   feedback {format, samples, minimumHz, meanHz, maximumHz} or null,
//   latency {targetMs, samples, minimumMs, meanMs, maximumMs},
//   driverCpu {msPerAudioSecond, method},
//   faults [{spec, appliedAtSeconds or null}], driverErrors, files [...], plotProblem
#pragma once

#include <ostream>
#include <string>

#include "run_outcome.h"
#include "run_request.h"

namespace brk7sim {

// How the driver's CPU time is measured, as the report states it.
extern const char* const kDriverCpuMethod;

void WriteRunJson(const RunRequest& request, const RunOutcome& outcome, std::ostream& out);
void WriteRunSummary(const RunRequest& request, const RunOutcome& outcome, std::ostream& out);

}  // namespace brk7sim
