// Collects the driver's error trace lines while it exists, so that a report can say why the
// driver refused something. The driver traces only while tracing is started, as after its
// driver entry; one capture at a time in a process.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "km/types.h"

namespace brk7sim {

class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // The error lines since the last call (or since the capture began), joined, at most
    // kMaxLines of them with a count of the rest; then forgets them.
    std::string TakeErrorLines();

    static constexpr size_t kMaxLines = 20;

private:
    static void Sink(void* context, ULONG level, const char* line);

    std::mutex m_lock;
    std::vector<std::string> m_errors;  // since the last TakeErrorLines, at most kMaxLines
    size_t m_untold = 0;                // lines after those
};

}  // namespace brk7sim
