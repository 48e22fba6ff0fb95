/*
 * Reads the POSIX process-wide and calling-thread CPU-time clocks, turning each timespec into one
 * nanosecond duration of seconds plus nanoseconds.
 */
#include "cpu_time.h"

#include <ctime>

namespace brk7sim {
namespace {

std::chrono::nanoseconds Read(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

std::chrono::nanoseconds ProcessCpuTime() { return Read(CLOCK_PROCESS_CPUTIME_ID); }
std::chrono::nanoseconds ThreadCpuTime() { return Read(CLOCK_THREAD_CPUTIME_ID); }

}  // namespace brk7sim
