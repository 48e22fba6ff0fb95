// CPU time of the process and of the calling thread, for the driver's share of a run.
#pragma once

#include <chrono>

namespace brk7sim {

std::chrono::nanoseconds ProcessCpuTime();
std::chrono::nanoseconds ThreadCpuTime();

}  // namespace brk7sim
