/*
 * Registers a window for device-change messages about the kernel-streaming audio interface class.
 * It builds a device-interface filter for that class and returns an owner that ends the
 * registration when destroyed.
 */
#include "device_notification.h"

#include <dbt.h>

#include "device_list.h"

namespace brk7 {

static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32, "the filter the system expects");

UniqueDeviceNotification registerDeviceNotification(HWND window) noexcept {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kAudioInterfaceCategory;
    return UniqueDeviceNotification(RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE));
}

}  // namespace brk7
