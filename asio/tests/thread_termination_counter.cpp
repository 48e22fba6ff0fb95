/*
 * Counts TerminateThread calls by overwriting the program's import-table entry with a wrapper that
 * counts each call and then forwards it to the saved real function. The constructor zeroes the
 * count, saves the entry and installs the wrapper; the destructor writes the saved entry back. The
 * count and the saved pointer are globals, so one counter at a time is what the design supports.
 */
#include "thread_termination_counter.h"

#include <atomic>

using TerminateThreadFunction = BOOL(WINAPI*)(HANDLE, DWORD);

// The program's import-table entry for TerminateThread, through which every call made by code
// linked into the program goes.
extern "C" TerminateThreadFunction __imp_TerminateThread;

namespace brk7::test {
namespace {

std::atomic<unsigned> g_terminations{0};
TerminateThreadFunction g_terminateThread = nullptr;

BOOL WINAPI CountedTerminateThread(HANDLE thread, DWORD exitCode) {
    ++g_terminations;
    return g_terminateThread(thread, exitCode);
}

void SetImportEntry(TerminateThreadFunction function) {
    DWORD protection = 0;
    // The import table is not writable in place: write access is granted just for the store, then
    // the old protection is put back.
    VirtualProtect(&__imp_TerminateThread, sizeof __imp_TerminateThread, PAGE_READWRITE, &protection);
    __imp_TerminateThread = function;
    VirtualProtect(&__imp_TerminateThread, sizeof __imp_TerminateThread, protection, &protection);
}

}  // namespace

ThreadTerminationCounter::ThreadTerminationCounter() {
    g_terminations = 0;
    g_terminateThread = __imp_TerminateThread;
    SetImportEntry(&CountedTerminateThread);
}

ThreadTerminationCounter::~ThreadTerminationCounter() { SetImportEntry(g_terminateThread); }

unsigned ThreadTerminationCounter::count() const { return g_terminations.load(); }

}  // namespace brk7::test
