// Driver-wide state: one instance in static storage, zero until DriverEntry fills it (the
// kernel runs no static constructors, so it must stay a plain aggregate).
#pragma once

#include "kernel_platform.h"
#include "base/registry_layout.h"

class CDriverSettings;

// Playback and capture pipeline sizes, named as in the registry: bus frames per transfer and
// transfers in flight for each direction.
struct PerformanceValues {
    ULONG param1;  // playback transfer length in 1-ms bus frames
    ULONG param2;  // playback transfers in flight
    ULONG param3;  // capture transfer length in 1-ms bus frames
    ULONG param4;  // capture transfers in flight
};

struct DriverGlobals {
    POOL_TYPE poolType;                   // for every allocation and lookaside list
    ULONG mdlMappingPriority;             // MM_PAGE_PRIORITY, with no-execute from Windows 8 on
    CDriverSettings* settings;
    PDRIVER_UNLOAD frameworkUnload;       // the port class unload routine, called from ours
    LONG dumpCaptureFlag;                 // "gDumpCapture"; -2 traces every playback packet
    ULONG latencyOverride;                // 0 = off; set by a private request, never persisted
    ULONG fifoPrefillOverride;            // 0 = off; likewise
    // One-shot, set by a private request and taken by the next completion of the direction;
    // both sides use interlocked exchanges, as they run on different processors.
    LONG volatile injectCaptureError;
    LONG volatile injectPlaybackError;
    PerformanceValues performance;
};

extern DriverGlobals g_driver;

constexpr PerformanceValues kDefaultPerformanceValues = {kDefaultParam1, kDefaultParam2, kDefaultParam3,
                                                         kDefaultParam4};

// MM_PAGE_PRIORITY values of the mapping calls.
constexpr ULONG kNormalPagePriority = 16;
constexpr ULONG kMdlMappingNoExecute = 0x40000000;

// Chooses pool type and mapping priority for the running Windows version and sets the
// defaults of every other driver-wide value.
_IRQL_requires_max_(PASSIVE_LEVEL)
void InitializeDriverGlobals();

// The file name that marks a file object as the private control channel.
extern const UNICODE_STRING kAsioReferenceString;
