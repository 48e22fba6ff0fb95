// brk7sim's commands, run from a parsed argument list with the output streams given, so that
// tests run them as the program does.
//
//   brk7sim inspect [--json] [--speed full|high] [--rates LIST] [--current-rate HZ] FILE
//   brk7sim inspect [--json] [--rates LIST] [--current-rate HZ] --profile NAME
//   brk7sim run [--profile NAME | FILE] [--rates LIST] ... (run_command.h)
//   brk7sim profiles
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kernel_platform.h"

namespace brk7sim {

constexpr int kExitAccepted = 0;   // the driver accepts the device (or the command succeeded)
constexpr int kExitRefused = 1;    // the driver refuses the device; the report says why
constexpr int kExitBadInput = 2;   // usage error, unreadable or malformed file, unknown profile

// A list of rates can name at most this many: more than any clock reports.
constexpr size_t kMaxRates = 256;

// Comma-separated positive decimal numbers that fit 32 bits, at most kMaxRates; nothing on any error.
std::optional<std::vector<ULONG>> ParseRates(const std::string& text);

// `arguments` without the program name.
int RunCommand(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace brk7sim
