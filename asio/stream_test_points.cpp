/*
 * Keeps one test hook in an atomic pointer; every test point loads it and calls it when set.
 */
#include "stream_test_points.h"

#include <atomic>

namespace brk7 {
namespace {

std::atomic<StreamTestHook> g_hook{nullptr};

}  // namespace

void SetStreamTestHook(StreamTestHook hook) noexcept { g_hook = hook; }

void ReachStreamTestPoint(StreamTestPoint point) noexcept {
    if (const StreamTestHook hook = g_hook.load()) hook(point);
}

}  // namespace brk7
