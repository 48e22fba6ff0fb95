#include "driver_trace.h"

namespace {
// Changes only in driver entry and unload, when no other code of the driver runs.
LONG g_traceEnabled;
}

void TraceStart(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    UNREFERENCED_PARAMETER(driverObject);
    UNREFERENCED_PARAMETER(registryPath);
    g_traceEnabled = 1;
}

void TraceStop() { g_traceEnabled = 0; }

bool TraceEnabled() { return g_traceEnabled != 0; }
