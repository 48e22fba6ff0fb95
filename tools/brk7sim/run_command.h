// brk7sim run: streams a signal through the driver's streaming engine on a virtual device and
// writes what the device played and captured, a report and a timeline (see command_line.cpp's
// usage and README).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace brk7sim {

// The usage lines of run, and its description with the options and --fault's kinds.
std::string RunUsage();
std::string RunHelp();

// `arguments` from "run" on; exit status 0 when every run was clean, 1 when one was not (or the
// driver refused the device or a rate), 2 on bad usage or input.
int RunStreams(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace brk7sim
