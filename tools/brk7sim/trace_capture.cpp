/*
 * Routes the simulator's debug prints into this capture for its lifetime, keeping only error-level
 * lines. The sink is installed before tracing starts and removed after tracing stops, so no trace
 * line reaches a sink that is gone. The mutex guards against the sink and TakeErrorLines running
 * on different threads.
 */
#include "trace_capture.h"

#include "base/driver_trace.h"
#include "sim/runtime.h"

namespace brk7sim {
namespace {

std::string Join(const std::vector<std::string>& lines) {
    std::string joined;
    // Lines are separated by "; ", and an empty list gives an empty string.
    for (const std::string& line : lines) joined += (joined.empty() ? "" : "; ") + line;
    return joined;
}

}  // namespace

TraceCapture::TraceCapture() {
    sim::SetDebugPrintSink(&TraceCapture::Sink, this);
    TraceStart(nullptr, nullptr);
}

TraceCapture::~TraceCapture() {
    TraceStop();
    sim::SetDebugPrintSink(nullptr, nullptr);
}

std::string TraceCapture::TakeErrorLines() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::string lines = Join(m_errors);
    // With 25 error lines, 20 are joined and "; and 5 more" is appended.
    if (m_untold != 0) lines += "; and " + std::to_string(m_untold) + " more";
    m_errors.clear();
    m_untold = 0;
    return lines;
}

void TraceCapture::Sink(void* context, ULONG level, const char* line) {
    auto* self = static_cast<TraceCapture*>(context);
    // Lines of other levels are dropped before the lock is taken.
    if (level != DPFLTR_ERROR_LEVEL) return;
    std::lock_guard<std::mutex> guard(self->m_lock);
    if (self->m_errors.size() < kMaxLines) {
        self->m_errors.emplace_back(line);
    } else {
        ++self->m_untold;
    }
}

}  // namespace brk7sim
