// Counts the threads this test program terminates: TerminateThread is what a stop resorts to for a
// streaming thread that does not end within its time, and what no other path of the driver (linked
// into the program) may need.
#pragma once

#include <windows.h>

namespace brk7::test {

// While one lives, every TerminateThread call of the program goes through it: the program's
// import-table entry for the function is replaced, and put back when the counter goes.
class ThreadTerminationCounter {
public:
    ThreadTerminationCounter();
    ~ThreadTerminationCounter();
    ThreadTerminationCounter(const ThreadTerminationCounter&) = delete;
    ThreadTerminationCounter& operator=(const ThreadTerminationCounter&) = delete;

    // Calls since the counter was made.
    unsigned count() const;
};

}  // namespace brk7::test
