// The kit implements RtlIsNtDdiVersionAvailable in a static library that mingw-w64 lacks; the
// headers map the name to this function. RtlGetVersion exists on every Windows we run on.
#include "kernel_platform.h"

extern "C" BOOLEAN WdmlibRtlIsNtDdiVersionAvailable(ULONG version) {
    RTL_OSVERSIONINFOW info;
    RtlZeroMemory(&info, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    if (!NT_SUCCESS(RtlGetVersion(&info))) return FALSE;
    // NTDDI values carry the major version in bits 24-31 and the minor in bits 16-23.
    const ULONG running = (info.dwMajorVersion << 8) | info.dwMinorVersion;
    const ULONG wanted = version >> 16;
    return running >= wanted ? TRUE : FALSE;
}
