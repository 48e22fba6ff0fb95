// Two moments at which a test can hold a thread of the driver object, to force an interleaving of
// a stop with a failing stream that the wall clock would only make likely. Nothing sets the hook
// in the deliverable; a point then costs one atomic load, and neither lies on the buffer switch's
// path.
#pragma once

namespace brk7 {

enum class StreamTestPoint {
    // The streaming thread, its stream failed, before it looks at whether it can recover (and
    // tries m_streamLock) or has to give up.
    kStreamFailed,
    // A stop, holding m_streamLock, just before it waits for the streaming thread to end.
    kStopWaitsForThread,
};

using StreamTestHook = void (*)(StreamTestPoint point);

// The hook every point calls from now on; null for none.
void SetStreamTestHook(StreamTestHook hook) noexcept;
void ReachStreamTestPoint(StreamTestPoint point) noexcept;

}  // namespace brk7
