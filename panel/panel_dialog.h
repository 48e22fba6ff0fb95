// The panel dialog (dialog template 101): a borderless 600 x 290 picture with three
// owner-drawn lists (ASIO buffer size, sample rate, sample format) for the device whose instance
// identifier is stored as "selected". It changes the device's rate and the driver-wide sample
// format through the kernel driver's private channel, records the rate and the buffer size in
// the shared settings, and follows registry, device and ASIO host changes.
//
// Threads: the UI thread owns every field. The registry watcher's threads only post WM_APP; the
// host watcher's thread only uses the settings and the named objects.
// Lock order (cross-process): host-activity mutex -> driver mutex. The UI thread takes only the
// driver mutex (recursively, where one locked step calls another).
#pragma once

#include <windows.h>

#include <cstddef>

#include "common/win_handles.h"
#include "cpl_reg_util.h"
#include "devaccess/device_list.h"
#include "devaccess/device_notification.h"
#include "dialog_base.h"
#include "host_watcher.h"
#include "panel_tables.h"
#include "registry_watcher.h"
#include "skin.h"

namespace brk7::panel {

inline constexpr wchar_t kPanelTitle[] = L"Brennic KR-7 Control Panel";
inline constexpr wchar_t kBusyWarning[] = L"An audio application is active. Quit it and try again.";

// WM_APP's wParam: what the dialog is asked to do.
enum PanelRequest : WPARAM {
    kRegistryChanged = 0,  // from the registry watcher
    kRefreshAll = 1,       // a device arrived or left
};

class CAsioControlPanelDlg : public CModalDialog {
public:
    // `centreX` and `centreY`: the tray window's dialog centre, read when the dialog opens and
    // written when it closes.
    CAsioControlPanelDlg(HINSTANCE instance, LONG* centreX, LONG* centreY);
    ~CAsioControlPanelDlg() override;

    static constexpr int kWidth = 600;
    static constexpr int kHeight = 290;

protected:
    Answer onMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    bool initialise() noexcept;
    void shutdown() noexcept;

    DEVICE_ENTRY* panelDevice() noexcept { return m_devices.at(m_panelIndex); }
    bool panelIsRegistered() const noexcept {
        return m_panelIndex < m_devices.size() && m_panelIndex == m_registeredIndex;
    }

    void refreshAll() noexcept;
    void refreshRates() noexcept;
    void fillRates(DWORD value, DWORD lowest, DWORD highest, DWORD dsd, bool enable) noexcept;
    void applyRate(DWORD rate, bool fallback) noexcept;
    int rateEntryOf(DWORD rate) const noexcept;
    void refreshBufferSize() noexcept;
    void showBufferSize(bool allowed, DWORD value) noexcept;
    void refreshFormat() noexcept;
    // True when the driver refused the change as busy (the caller warns once it let go of the
    // driver mutex).
    bool applyFormat(DWORD format) noexcept;
    void showFormat() noexcept;
    void registryChanged() noexcept;

    void onBufferSizeChange() noexcept;
    void onRateChange() noexcept;
    void onFormatChange() noexcept;
    void onAbout() noexcept;
    void dropPendingInput() noexcept;
    void drawListItem(const DRAWITEMSTRUCT& item) noexcept;

    HICON m_icon;
    CSkinImage m_skin;
    HBRUSH m_background;
    HostWatcher m_hostWatcher;
    CRegistryNotify m_registry;
    UniqueDeviceNotification m_deviceNotification;
    HWND m_bufferList = nullptr;
    HWND m_rateList = nullptr;
    HWND m_formatList = nullptr;
    UniqueHandle m_driverMutex;
    CDeviceList m_devices;
    CCplRegUtil m_settings;
    size_t m_panelIndex = 0;       // the device the panel works on; the list size when none
    size_t m_registeredIndex = 0;  // the device stored as "selected"; the list size when none matches
    DWORD m_currentRate = 0;         // Hz
    DWORD m_currentBufferIndex = 0;  // the stored "buffer_size_index" form
    DWORD m_currentFormat = 0;       // 1 integer PCM, 3 IEEE float, 0 none read
    size_t m_rateCount = 0;
    DWORD m_rates[kMaxRateItems] = {};  // the rate list's entries, in list order
    LONG* m_centreX;
    LONG* m_centreY;
};

}  // namespace brk7::panel
