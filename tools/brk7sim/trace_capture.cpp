#include "trace_capture.h"

#include "base/driver_trace.h"
#include "sim/runtime.h"

namespace brk7sim {
namespace {

std::string Join(const std::vector<std::string>& lines, size_t from) {
    std::string joined;
    for (size_t i = from; i < lines.size(); ++i) joined += (joined.empty() ? "" : "; ") + lines[i];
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
    const std::string lines = Join(m_errors, m_taken);
    m_taken = m_errors.size();
    return lines;
}

void TraceCapture::Sink(void* context, ULONG level, const char* line) {
    auto* self = static_cast<TraceCapture*>(context);
    if (level != DPFLTR_ERROR_LEVEL) return;
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_errors.emplace_back(line);
}

}  // namespace brk7sim
