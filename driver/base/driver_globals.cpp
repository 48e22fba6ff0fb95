/*
 * Defines the single driver-wide state and fills it at driver entry: zeroed, then no-execute pool
 * and mapping priority where Windows 8 calls are available, else the older kinds, then the default
 * pipeline sizes.
 */
#include "driver_globals.h"

#include <type_traits>

DriverGlobals g_driver;
static_assert(std::is_trivially_default_constructible<DriverGlobals>::value,
              "driver-wide state must need no constructor");

const UNICODE_STRING kAsioReferenceString = RTL_CONSTANT_STRING(WIDE("\\asio"));

void InitializeDriverGlobals() {
    PAGED_CODE();
    RtlZeroMemory(&g_driver, sizeof g_driver);
    if (RtlIsNtDdiVersionAvailable(NTDDI_WIN8)) {
        g_driver.poolType = NonPagedPoolNx;
        // For example, 16 | 0x40000000 gives 0x40000010.
        g_driver.mdlMappingPriority = kNormalPagePriority | kMdlMappingNoExecute;
    } else {
        g_driver.poolType = NonPagedPool;
        g_driver.mdlMappingPriority = kNormalPagePriority;
    }
    g_driver.performance = kDefaultPerformanceValues;
}
