// Numbered trace messages. The texts are for developers; tracing never changes behaviour.
#pragma once

#include "kernel_platform.h"

// TraceStart sets the flag that gates every message, so nothing prints before it or after
// TraceStop.
void TraceStart(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
void TraceStop();
bool TraceEnabled();

// The do/while(0) lets the macro act as one statement after an unbraced if. Arguments are
// evaluated only while tracing is on. For example, id 3 prints as "brk7audio 0003: " followed by
// the text.
#define BRK7_TRACE(id, level, format, ...)                                                     \
    do {                                                                                        \
        if (TraceEnabled())                                                                     \
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, (level), "brk7audio %04u: " format "\n", ULONG(id), \
                       ##__VA_ARGS__);                                                          \
    } while (0)
#define BRK7_TRACE_ERROR(id, format, ...) BRK7_TRACE(id, DPFLTR_ERROR_LEVEL, format, ##__VA_ARGS__)
#define BRK7_TRACE_INFO(id, format, ...) BRK7_TRACE(id, DPFLTR_INFO_LEVEL, format, ##__VA_ARGS__)
