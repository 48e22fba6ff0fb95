// Driver Verifier's check on memory being freed: a set timer or a queued DPC in it would fire
// into freed memory later, so freeing it is a bug check at once.
#pragma once

#include <cstddef>

namespace sim::verifier {

void RequireNoArmedObjectIn(const void* begin, size_t bytes, const char* call);

}  // namespace sim::verifier
