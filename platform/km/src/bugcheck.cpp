/*
 * Formats a bug check as one stderr line with the code, the four parameters in hex and a message,
 * then aborts the process; the driver's KeBugCheckEx takes the same path.
 */
#include "sim/runtime.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "km/irql.h"

namespace sim {

void BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4,
              const char* format, ...) {
    // vsnprintf cuts off messages longer than 1023 characters.
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    fprintf(stderr, "*** BUGCHECK 0x%08X (0x%zX, 0x%zX, 0x%zX, 0x%zX): %s\n", code, size_t(p1),
            size_t(p2), size_t(p3), size_t(p4), message);
    // abort does not flush stdio streams, so the line is flushed first.
    fflush(stderr);
    abort();
}

}  // namespace sim

extern "C" void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    sim::BugCheck(code, p1, p2, p3, p4, "KeBugCheckEx called by the driver");
}
