// Waits for tests: a test waits for what it needs with a bound that only catches hangs, then
// asserts on states and counts, never on how long something took.
#pragma once

#include <string>

#include "kernel_platform.h"

namespace test {

constexpr LONGLONG k100nsPerMs = 10000;
constexpr LONGLONG kHangGuardMs = 10000;

inline LARGE_INTEGER RelativeMs(LONGLONG ms) {
    LARGE_INTEGER time;
    time.QuadPart = -ms * k100nsPerMs;
    return time;
}

inline LARGE_INTEGER SystemTimeInMs(LONGLONG ms) {
    LARGE_INTEGER time;
    KeQuerySystemTime(&time);
    time.QuadPart += ms * k100nsPerMs;
    return time;
}

inline LARGE_INTEGER Poll() {
    LARGE_INTEGER time;
    time.QuadPart = 0;
    return time;
}

// One call the runtime must refuse, for table-driven death tests.
struct Fault {
    const char* name;
    void (*fault)();
    const char* code;   // "0x0000000A"
    const char* regex;  // what the message says
};

inline std::string BugCheckPattern(const Fault& fault) {
    return std::string("BUGCHECK ") + fault.code + "[^\n]*" + fault.regex;
}

inline NTSTATUS WaitOrHang(PVOID object) {
    LARGE_INTEGER guard = RelativeMs(kHangGuardMs);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &guard);
}

inline NTSTATUS PollObject(PVOID object) {
    LARGE_INTEGER zero = Poll();
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

}  // namespace test
