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

    // The error lines since the last call (or since the capture began), joined; then forgets them.
    std::string TakeErrorLines();

private:
    static void Sink(void* context, ULONG level, const char* line);

    std::mutex m_lock;
    std::vector<std::string> m_errors;
    size_t m_taken = 0;  // m_errors before this index were handed out by TakeErrorLines
};

}  // namespace brk7sim
