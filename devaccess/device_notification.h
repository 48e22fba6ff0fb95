// Arrival and removal events of audio device interfaces for a window.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace brk7 {

struct DeviceNotificationCloser {
    void operator()(HDEVNOTIFY notification) const noexcept { UnregisterDeviceNotification(notification); }
};
// Null means none; destroying it ends the registration.
using UniqueDeviceNotification = std::unique_ptr<std::remove_pointer_t<HDEVNOTIFY>, DeviceNotificationCloser>;

// Registers `window` for WM_DEVICECHANGE arrival and removal events of the kernel-streaming audio
// interface class. The events are not filtered: the window's owner enumerates the devices again
// when one arrives. Null, with the last error set, when the registration fails.
UniqueDeviceNotification registerDeviceNotification(HWND window) noexcept;

}  // namespace brk7
