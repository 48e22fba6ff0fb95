/*
 * Checks memory that is about to be freed for a set timer or a queued DPC inside it, and
 * bug-checks with TIMER_OR_DPC_INVALID if it finds one. The search runs under the dispatcher lock.
 * It looks for a set timer first and for a queued DPC only when it finds no timer, so a range
 * holding both is reported as the timer. The bug check is raised after the lock is released.
 */
#include "armed_objects.h"

#include <mutex>

#include "bugcheck_codes.h"
#include "dispatcher.h"
#include "dpc_queue.h"
#include "sim/runtime.h"
#include "timer_queue.h"

namespace sim::verifier {

void RequireNoArmedObjectIn(const void* begin, size_t bytes, const char* call) {
    const KTIMER* timer = nullptr;
    const KDPC* dpc = nullptr;
    {
        std::lock_guard<std::mutex> guard(sim::dispatcher::Lock());
        timer = sim::timer::SetTimerInLocked(begin, bytes);
        if (timer == nullptr) dpc = sim::dpc::QueuedDpcInLocked(begin, bytes);
    }
    // end is one past the last byte: 0x20 bytes from 0x1000 give 0x1020.
    const ULONG_PTR first = ULONG_PTR(begin);
    const ULONG_PTR end = first + bytes;
    if (timer != nullptr) {
        sim::BugCheck(TIMER_OR_DPC_INVALID, 0, ULONG_PTR(timer), first, end,
                      "%s of %p..%p, which holds a set timer %p (or its DPC): cancel the timer first",
                      call, begin, reinterpret_cast<const void*>(end), static_cast<const void*>(timer));
    }
    if (dpc != nullptr) {
        sim::BugCheck(TIMER_OR_DPC_INVALID, 1, ULONG_PTR(dpc), first, end,
                      "%s of %p..%p, which holds the queued DPC %p: remove or flush it first", call,
                      begin, reinterpret_cast<const void*>(end), static_cast<const void*>(dpc));
    }
}

}  // namespace sim::verifier
