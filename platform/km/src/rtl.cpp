/*
 * Supplies the string, time, version and debug-print routines a driver calls, over the
 * simulation's own clock and settings. Counted strings never own a buffer here except when
 * RtlFreeUnicodeString hands theirs to the pool; the init, compare, append and copy routines work
 * in place on the caller's memory. The time queries all read sim::clock, and
 * RtlIsNtDdiVersionAvailable and DbgPrintEx read process-wide values that the sim::Set functions
 * change at any time.
 */
#include "km/rtl.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "km/irql.h"
#include "clock_scheduler.h"
#include "km/pool.h"
#include "sim/clock.h"
#include "sim/runtime.h"
#include "sim/version.h"

namespace {

// The version every RtlIsNtDdiVersionAvailable call is measured against, until SetNtDdiVersion
// changes it.
std::atomic<ULONG> g_ntDdiVersion{NTDDI_WIN10};
std::atomic<sim::DebugPrintSink> g_debugPrintSink{nullptr};
std::atomic<void*> g_debugPrintContext{nullptr};

// Counts WCHARs up to the terminating zero; `text` must not be null, so callers test for null
// first.
size_t WideLength(PCWSTR text) {
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

// Case folding of the simulation: ASCII and Latin-1 letters, which covers every name the driver
// compares; other characters compare as they are.
WCHAR Upcase(WCHAR c) {
    // Only 'a'..'z' and 0xE0..0xFE other than 0xF7 move; each sits 0x20 above its capital, so 0xE9
    // becomes 0xC9.
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return WCHAR(c - 0x20);
    return c;
}

}  // namespace

namespace sim {
void SetNtDdiVersion(ULONG version) { g_ntDdiVersion = version; }
// The context is stored before the sink, so a print that loads the new sink finds its context
// already in place.
void SetDebugPrintSink(DebugPrintSink sink, void* context) {
    g_debugPrintContext = context;
    g_debugPrintSink = sink;
}
}  // namespace sim

extern "C" {

// A null source gives an empty string with no buffer. Otherwise the buffer is the caller's text,
// not a copy, and must outlive the string; "abc" gives Length 6 and MaximumLength 8, counting the
// terminator.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    sim::RequireArgument(destination, "RtlInitUnicodeString", "DestinationString");
    if (source == nullptr) {
        destination->Length = destination->MaximumLength = 0;
        destination->Buffer = nullptr;
        return;
    }
    const size_t bytes = WideLength(source) * sizeof(WCHAR);
    // MaximumLength adds two bytes for the terminator, so bytes may be at most 0xFFFC for 0xFFFE
    // to still fit an even USHORT.
    if (bytes > 0xFFFC) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                      "RtlInitUnicodeString: source of %zu bytes exceeds a UNICODE_STRING", bytes);
    }
    destination->Length = USHORT(bytes);
    destination->MaximumLength = USHORT(bytes + sizeof(WCHAR));
    destination->Buffer = const_cast<PWSTR>(source);
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c) { return Upcase(c); }

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    sim::RequireArgument(a, "RtlCompareUnicodeString", "String1");
    sim::RequireArgument(b, "RtlCompareUnicodeString", "String2");
    // Lengths are bytes, so they are halved to WCHAR counts before comparing.
    const size_t lengthA = a->Length / sizeof(WCHAR);
    const size_t lengthB = b->Length / sizeof(WCHAR);
    const size_t common = lengthA < lengthB ? lengthA : lengthB;
    for (size_t i = 0; i < common; ++i) {
        WCHAR ca = a->Buffer[i];
        WCHAR cb = b->Buffer[i];
        if (caseInsensitive) {
            ca = Upcase(ca);
            cb = Upcase(cb);
        }
        // Returns the difference of the first unequal characters after any folding, so its sign
        // orders the strings.
        if (ca != cb) return LONG(ca) - LONG(cb);
    }
    // With equal common prefixes the shorter string sorts first: "ab" against "abc" gives -1.
    return LONG(lengthA) - LONG(lengthB);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    // Unequal byte lengths settle it before any character is read.
    return a->Length == b->Length && RtlCompareUnicodeString(a, b, caseInsensitive) == 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    sim::RequireArgument(destination, "RtlAppendUnicodeStringToString", "Destination");
    sim::RequireArgument(source, "RtlAppendUnicodeStringToString", "Source");
    if (source->Length == 0) return STATUS_SUCCESS;
    // Done in size_t so two lengths near 0xFFFF cannot wrap before being checked against the room.
    if (size_t(destination->Length) + source->Length > destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // memmove, not memcpy, because the source may be part of the destination's own buffer.
    memmove(reinterpret_cast<PUCHAR>(destination->Buffer) + destination->Length, source->Buffer,
            source->Length);
    destination->Length = USHORT(destination->Length + source->Length);
    // A terminator is written only when room is left for it, so a buffer filled exactly stays
    // unterminated. Length 4, source 2, MaximumLength 8 gives Length 6 and a zero at index 3.
    if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength) {
        destination->Buffer[destination->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
    if (source == nullptr) return STATUS_SUCCESS;
    UNICODE_STRING text{};  // zeroed only to quiet a false maybe-uninitialized of GCC 12 at -O3
    RtlInitUnicodeString(&text, source);
    return RtlAppendUnicodeStringToString(destination, &text);
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    sim::RequireArgument(destination, "RtlCopyUnicodeString", "DestinationString");
    if (source == nullptr) {
        destination->Length = 0;
        return;
    }
    // The copy is cut to the destination's MaximumLength instead of failing.
    const USHORT bytes =
        source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength;
    memmove(destination->Buffer, source->Buffer, bytes);
    destination->Length = bytes;
    if (bytes + sizeof(WCHAR) <= destination->MaximumLength) {
        destination->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}

void RtlFreeUnicodeString(PUNICODE_STRING string) {
    sim::RequireArgument(string, "RtlFreeUnicodeString", "UnicodeString");
    // The buffer must have come from the pool; the string is left empty, so a second call frees
    // nothing.
    if (string->Buffer != nullptr) ExFreePool(string->Buffer);
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version) { return version <= g_ntDdiVersion.load(); }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency) {
    // The frequency is fixed at 10,000,000 ticks per second, and the count is the interrupt time
    // read as is.
    if (performanceFrequency != nullptr) performanceFrequency->QuadPart = 10000000;
    LARGE_INTEGER now;
    now.QuadPart = LONGLONG(KeQueryInterruptTime());
    return now;
}

ULONGLONG KeQueryInterruptTime() { return ULONGLONG(sim::clock::Now()); }

void KeQuerySystemTimePrecise(PLARGE_INTEGER currentTime) { currentTime->QuadPart = sim::clock::SystemNow(); }

// The plain and precise system times are the same value here.
void KeQuerySystemTime(PLARGE_INTEGER currentTime) { KeQuerySystemTimePrecise(currentTime); }

// Trace output goes to stderr when BRK7_TRACE is set in the environment; otherwise it is dropped.
ULONG DbgPrintEx(ULONG componentId, ULONG level, PCSTR format, ...) {
    // The environment is read once, on the first print; setting the variable later has no effect.
    static const bool enabled = getenv("BRK7_TRACE") != nullptr;
    // The sink is loaded once, so one print never mixes two sinks.
    const sim::DebugPrintSink sink = g_debugPrintSink;
    if (!enabled && sink == nullptr) return 0;
    char line[512];
    va_list args;
    va_start(args, format);
    // Output longer than 511 characters is cut short.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (enabled) fprintf(stderr, "[%u:%u] %s", componentId, level, line);
    if (sink != nullptr) {
        size_t length = strlen(line);
        // Only the sink's copy loses a trailing newline; stderr gets the line as formatted.
        if (length > 0 && line[length - 1] == '\n') line[length - 1] = 0;
        sink(g_debugPrintContext, level, line);
    }
    return 0;
}

}  // extern "C"
