// One run at one rate: the driver started on a fresh virtual device, the device's streams run
// through the streaming engine's ASIO clients with the run's source and sink, faults applied on
// time, and the figures collected; the files go to `directory`.
#pragma once

#include <optional>
#include <string>

#include "run_outcome.h"
#include "run_request.h"

namespace brk7sim {

constexpr const char* kPlayedFile = "played.wav";
constexpr const char* kCapturedFile = "captured.wav";
constexpr const char* kReportFile = "report.json";

// `rate`: none runs at the rate the driver's start settles on.
RunOutcome RunAtRate(const RunRequest& request, std::optional<ULONG> rate, const std::string& directory);

}  // namespace brk7sim
