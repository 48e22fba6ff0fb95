/*
 * The panel dialog works on two indices into m_devices: the device it shows and the device stored
 * as "selected". Rate and buffer size reach the settings only while the two match. refreshAll
 * enumerates devices under the driver mutex, reconciles the stored choice and rebuilds all three
 * lists. Registry changes arrive as WM_APP kRegistryChanged. Device arrival and removal post
 * kRefreshAll. User choices go through applyRate, onBufferSizeChange and applyFormat. initialise
 * must run first, because it creates the driver mutex and the list handles. shutdown stops the
 * watchers and saves the window centre for the tray window.
 */
#include "panel_dialog.h"

#include <dbt.h>

#include <iterator>

#include "about_dialog.h"
#include "common/cmn_reg_util.h"
#include "common/driver_mutex.h"
#include "common/mutex_lock.h"
#include "res/resource.h"

namespace brk7::panel {

namespace {

// Client coordinates in the dialog: the three lists share x, width and height, and sit 55 pixels
// apart vertically.
constexpr int kListX = 375;
constexpr int kListWidth = 150;
constexpr int kListHeight = 25;
constexpr int kBufferListY = 110;
constexpr int kRateListY = 165;
constexpr int kFormatListY = 220;

void AddEntry(HWND list, const wchar_t* text) { SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)); }
// An entry of -1 clears the combo box's selection.
void Select(HWND list, int entry) { SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(entry), 0); }
// Returns CB_ERR (-1) when nothing is selected; callers range-check the result.
int Selected(HWND list) { return static_cast<int>(SendMessageW(list, CB_GETCURSEL, 0, 0)); }

}  // namespace

CAsioControlPanelDlg::CAsioControlPanelDlg(HINSTANCE instance, LONG* centreX, LONG* centreY)
    : CModalDialog(instance, IDD_BRK7_PANEL),
      m_icon(LoadIconW(instance, MAKEINTRESOURCEW(IDR_BRK7_MAINFRAME))),
      m_background(CreateSolidBrush(RGB(0, 0, 0))),
      m_registry(HKEY_CURRENT_USER, kSettingsKeyPath, CountLogicalProcessors()),
      m_centreX(centreX),
      m_centreY(centreY) {
    m_skin.load(instance, IDR_BRK7_PANEL_SKIN);
}

CAsioControlPanelDlg::~CAsioControlPanelDlg() {
    // shutdown may run a second time here; its driver-mutex check keeps the centre from being
    // saved twice.
    shutdown();  // nothing left to do when WM_DESTROY ran
    DeleteObject(m_background);
}

// ---- Initialisation and shutdown ----

bool CAsioControlPanelDlg::initialise() noexcept {
    const HWND self = window();
    SendMessageW(self, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
    SendMessageW(self, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_icon));
    // Centres the dialog on the stored point; for example, a centre of (800, 500) puts the
    // top-left corner at (500, 355).
    SetWindowPos(self, HWND_NOTOPMOST, *m_centreX - kWidth / 2, *m_centreY - kHeight / 2, kWidth, kHeight,
                 SWP_SHOWWINDOW);
    SetWindowTextW(self, kPanelTitle);
    placeBitmapButton(IDC_BRK7_CLOSE, IDB_BRK7_CLOSE, 552, 19);
    placeBitmapButton(IDC_BRK7_ABOUT, IDB_BRK7_ABOUT, 511, 19);

    // A failure here makes onMessage end the dialog with IDABORT.
    m_driverMutex = CreateDriverMutex();
    if (!m_driverMutex) {
        return false;
    }

    m_bufferList = item(IDC_BRK7_BUFFER_SIZE);
    m_rateList = item(IDC_BRK7_SAMPLE_RATE);
    m_formatList = item(IDC_BRK7_SAMPLE_FORMAT);
    SetWindowPos(m_bufferList, nullptr, kListX, kBufferListY, kListWidth, kListHeight, SWP_NOZORDER | SWP_NOACTIVATE);
    SetWindowPos(m_rateList, nullptr, kListX, kRateListY, kListWidth, kListHeight, SWP_NOZORDER | SWP_NOACTIVATE);
    SetWindowPos(m_formatList, nullptr, kListX, kFormatListY, kListWidth, kListHeight, SWP_NOZORDER | SWP_NOACTIVATE);
    for (const BufferSizeEntry& entry : kBufferSizes) AddEntry(m_bufferList, entry.text);
    // The rate list is left empty here, because its entries depend on the device's range;
    // refreshAll fills it.
    for (const FormatEntry& entry : kFormats) AddEntry(m_formatList, entry.text);

    // Runs before the host watcher starts, so hostActive() falls back to opening the host's own
    // event.
    refreshAll();

    m_registry.setWindow(self);
    m_registry.start();  // without it the dialog works on, blind to registry changes
    m_deviceNotification = registerDeviceNotification(self);
    m_hostWatcher.start(m_driverMutex.get());  // likewise without the host watcher
    return true;
}

void CAsioControlPanelDlg::shutdown() noexcept {
    m_registry.stop();
    m_hostWatcher.stop();
    m_deviceNotification.reset();
    // The driver mutex doubles as the "initialised and not yet shut down" flag, so the centre is
    // written at most once, and only while the window exists.
    if (m_driverMutex) {
        m_driverMutex.reset();
        if (window() != nullptr) {
            const POINT centre = windowCentre();
            *m_centreX = centre.x;
            *m_centreY = centre.y;
        }
    }
}

// ---- The device and its lists ----

void CAsioControlPanelDlg::refreshAll() noexcept {
    const MutexLock lock(m_driverMutex.get());
    m_devices.enumerate();
    wchar_t selected[kSelectedChars] = {};
    m_settings.readSelected(selected);
    // findByInstanceId gives the list size when no device matches the stored identifier.
    m_registeredIndex = m_devices.findByInstanceId(selected);
    if (m_registeredIndex < m_devices.size()) {
        m_panelIndex = m_registeredIndex;
    } else {
        m_panelIndex = 0;  // the first device, or none (0 is then the list size)
    }
    // With no devices, both indices equal the list size (0), so panelIsRegistered() is false.
    if (m_devices.size() == 0) {
        m_registeredIndex = 0;
    }
    // The stored device is missing: adopt the panel's, unless a host runs on the stored choice.
    if (m_panelIndex != m_registeredIndex && !m_hostWatcher.hostActive()) {
        m_settings.writeSelected(panelDevice()->instanceId);
        m_registeredIndex = m_panelIndex;
    }
    refreshRates();
    refreshBufferSize();
    refreshFormat();
}

void CAsioControlPanelDlg::refreshRates() noexcept {
    const MutexLock lock(m_driverMutex.get());
    DEVICE_ENTRY* const device = panelDevice();
    if (device == nullptr) {
        EnableWindow(m_rateList, FALSE);
        SendMessageW(m_rateList, CB_RESETCONTENT, 0, 0);
        m_rateCount = 0;
        return;
    }
    const DWORD stored = m_settings.readSamplingRate();
    const DWORD actual = device->readSampleRate();
    const DWORD lowest = device->rateRange[0];
    const DWORD highest = device->rateRange[1];
    // An unreadable device rate (0) shows the stored rate in a disabled list, with DSD entries
    // when the device supports DSD.
    if (actual == 0) {
        fillRates(stored, lowest, highest, device->dsdSupported, false);
    } else if (panelIsRegistered()) {
        // A stored DSD rate means a host runs at it: the list is shown disabled, with the DSD
        // entries, and nothing is pushed.
        if (IsDsdRate(stored)) {
            fillRates(stored, lowest, highest, device->dsdSupported, false);
        } else {
            fillRates(stored, lowest, highest, device->dsdSupported, true);
            // The stored rate is pushed to the device. A stored rate the device does not offer
            // was already replaced by the list's first rate, on the device and in the settings:
            // pushing it afterwards would only store it again for a moment.
            if (actual != stored && m_currentRate == stored) {
                applyRate(stored, false);
            }
        }
    } else {
        // A device that is not the registered one shows its own rate, and nothing is written to
        // the settings.
        fillRates(actual, lowest, highest, device->dsdSupported, true);
    }
}

void CAsioControlPanelDlg::fillRates(DWORD value, DWORD lowest, DWORD highest, DWORD dsd, bool enable) noexcept {
    EnableWindow(m_rateList, FALSE);
    SendMessageW(m_rateList, CB_RESETCONTENT, 0, 0);
    m_rateCount = 0;
    bool adding = false;
    for (const RateEntry& entry : kPcmRates) {
        // Adding starts only at an exact match for `lowest` and stops above `highest`. For
        // example, 44100..192000 yields 6 entries (44.1 to 192 kHz). A `lowest` that is not in
        // kPcmRates yields none.
        adding = adding || entry.hertz == lowest;
        if (!adding || entry.hertz > highest) continue;
        AddEntry(m_rateList, entry.text);
        m_rates[m_rateCount++] = entry.hertz;
    }
    // DSD entries are appended only to a list that stays disabled, so they are shown but cannot be
    // chosen.
    if (dsd != 0 && !enable) {
        for (const RateEntry& entry : kDsdRates) {
            AddEntry(m_rateList, entry.text);
            m_rates[m_rateCount++] = entry.hertz;
        }
    }
    if (m_rateCount > 0) {
        m_currentRate = value;
        const int entry = rateEntryOf(value);
        Select(m_rateList, entry);
        // A value missing from the list is replaced by the first entry; fallback=true skips
        // re-reading the device if that write fails.
        if (entry < 0) {
            applyRate(m_rates[0], true);
        }
    }
    // Enabled only when there are at least two entries to choose between.
    EnableWindow(m_rateList, m_rateCount >= 2 && enable);
}

int CAsioControlPanelDlg::rateEntryOf(DWORD rate) const noexcept {
    for (size_t i = 0; i < m_rateCount; ++i) {
        if (m_rates[i] == rate) return static_cast<int>(i);
    }
    return -1;
}

void CAsioControlPanelDlg::applyRate(DWORD rate, bool fallback) noexcept {
    const MutexLock lock(m_driverMutex.get());
    // The settings are written only for the registered device, and only when the rate differs, so
    // an unchanged rate sends no signal.
    if (panelIsRegistered() && m_settings.readSamplingRate() != rate) {
        m_settings.writeSamplingRate(rate);  // signals the ASIO driver
        refreshBufferSize();
    }
    if (DEVICE_ENTRY* const device = panelDevice()) {
        if (!device->writeSampleRate(rate) && !fallback) {
            const DWORD actual = device->readSampleRate();
            // On a refused write, for example 192000, the device's actual rate such as 48000 is
            // adopted; when that reads 0, the previous m_currentRate is kept and stored.
            rate = actual != 0 ? actual : m_currentRate;
            if (panelIsRegistered()) {
                m_settings.writeSamplingRate(rate);
                refreshBufferSize();
            }
        }
    } else {
        rate = m_currentRate;
    }
    m_currentRate = rate;
    const int entry = rateEntryOf(rate);
    Select(m_rateList, entry);
    // A rate that is not in the list, including 0 from an empty selection, falls back to the first
    // entry.
    if (entry < 0 && m_rateCount > 0) {
        applyRate(m_rates[0], true);
    }
}

void CAsioControlPanelDlg::refreshBufferSize() noexcept {
    DWORD value = m_settings.readBufferSizeIndex();
    // Out-of-range values are clamped and written back; for example, 200 becomes 128. 128 has no
    // list entry, so the list shows blank and disabled.
    if (value > kMaxBufferSizeIndex) {
        m_settings.writeBufferSizeIndex(kMaxBufferSizeIndex);
        value = kMaxBufferSizeIndex;
    }
    m_currentBufferIndex = value;
    showBufferSize(panelIsRegistered(), value);
}

void CAsioControlPanelDlg::showBufferSize(bool allowed, DWORD value) noexcept {
    const int entry = BufferSizeEntryOf(value);
    // The list is enabled only for the registered device and a value found in kBufferSizes;
    // anything else clears and disables it.
    if (allowed && entry >= 0) {
        Select(m_bufferList, entry);
        EnableWindow(m_bufferList, TRUE);
    } else {
        Select(m_bufferList, -1);
        EnableWindow(m_bufferList, FALSE);
    }
}

void CAsioControlPanelDlg::refreshFormat() noexcept {
    const MutexLock lock(m_driverMutex.get());
    // 0 stands for no device; FormatEntryOf(0) is -1, so the list is cleared and disabled.
    m_currentFormat = 0;
    if (const DEVICE_ENTRY* const device = panelDevice()) {
        m_currentFormat = device->getWaveFormat();
    }
    showFormat();
    EnableWindow(m_formatList, FormatEntryOf(m_currentFormat) >= 0);
}

bool CAsioControlPanelDlg::applyFormat(DWORD format) noexcept {
    const MutexLock lock(m_driverMutex.get());
    bool busy = false;
    // An unchanged format makes no driver call and reports not busy.
    if (format != m_currentFormat) {
        if (const DEVICE_ENTRY* const device = panelDevice()) {
            if (device->setWaveFormat(format)) {
                m_currentFormat = format;
            } else {
                // GetLastError is read right after the failed call, before anything else can
                // change it.
                busy = GetLastError() == ERROR_BUSY;
            }
        }
    }
    showFormat();
    return busy;
}

void CAsioControlPanelDlg::showFormat() noexcept { Select(m_formatList, FormatEntryOf(m_currentFormat)); }

void CAsioControlPanelDlg::registryChanged() noexcept {
    // Rate and buffer size are re-read only while the panel's device is the registered one.
    if (panelIsRegistered()) {
        refreshRates();
        refreshBufferSize();
    }
    const MutexLock lock(m_driverMutex.get());
    if (m_devices.size() == 0) {
        return;
    }
    wchar_t selected[kSelectedChars] = {};
    m_settings.readSelected(selected);
    m_registeredIndex = m_devices.findByInstanceId(selected);
    // The stored device matches none of the devices, so the panel's device is stored instead.
    // Unlike refreshAll, this happens whether or not a host is active.
    if (m_registeredIndex == m_devices.size()) {
        m_settings.writeSelected(panelDevice()->instanceId);
        m_registeredIndex = m_panelIndex;
    }
}

// ---- What the user does ----

void CAsioControlPanelDlg::onBufferSizeChange() noexcept {
    const int entry = Selected(m_bufferList);
    // No selection or an index outside the table maps to 0, the 16-sample form.
    const DWORD value = entry >= 0 && size_t(entry) < std::size(kBufferSizes) ? kBufferSizes[entry].storedIndex : 0;
    if (value != m_currentBufferIndex) {
        m_settings.writeBufferSizeIndex(value);  // signals the ASIO driver
        m_currentBufferIndex = value;
    }
    showBufferSize(true, value);
}

void CAsioControlPanelDlg::onRateChange() noexcept {
    const MutexLock lock(m_driverMutex.get());
    // The list is disabled during the change and afterwards restored to its earlier state rather
    // than forced on.
    const bool wasEnabled = IsWindowEnabled(m_rateList) != FALSE;
    EnableWindow(m_rateList, FALSE);
    const int entry = Selected(m_rateList);
    const DWORD rate = entry >= 0 && size_t(entry) < m_rateCount ? m_rates[entry] : 0;
    applyRate(rate, false);
    // Runs before the list is re-enabled, so clicks and keys queued during the device change are
    // discarded.
    dropPendingInput();
    EnableWindow(m_rateList, wasEnabled);
    SetFocus(m_rateList);
}

void CAsioControlPanelDlg::onFormatChange() noexcept {
    bool busy = false;
    {
        const MutexLock lock(m_driverMutex.get());
        const bool wasEnabled = IsWindowEnabled(m_formatList) != FALSE;
        EnableWindow(m_formatList, FALSE);
        const int entry = Selected(m_formatList);
        if (entry >= 0 && size_t(entry) < std::size(kFormats)) {
            busy = applyFormat(kFormats[entry].sampleType);
        }
        dropPendingInput();
        EnableWindow(m_formatList, wasEnabled);
        SetFocus(m_formatList);
    }
    // The warning box is shown after the lock's scope ends, so the driver mutex is not held while
    // the box waits for the user.
    if (busy) {
        MessageBoxW(window(), kBusyWarning, kPanelTitle, MB_OK | MB_ICONWARNING);
    }
}

void CAsioControlPanelDlg::onAbout() noexcept {
    CAboutDlg about(instance(), windowCentre());
    about.runModal(window());
}

// Input made while the device was busy changing is dropped rather than acted on afterwards.
void CAsioControlPanelDlg::dropPendingInput() noexcept {
    MSG message;
    // Removes the keyboard message range and then the mouse message range queued for the dialog
    // window.
    while (PeekMessageW(&message, window(), WM_KEYDOWN, WM_UNICHAR, PM_REMOVE)) {
    }
    while (PeekMessageW(&message, window(), WM_MOUSEMOVE, WM_MOUSEHWHEEL, PM_REMOVE)) {
    }
}

void CAsioControlPanelDlg::drawListItem(const DRAWITEMSTRUCT& item) noexcept {
    wchar_t text[64] = {};
    // An itemID of -1 (no item to draw) draws an empty text. Text of 64 characters or more is left
    // blank rather than truncated.
    if (item.itemID != static_cast<UINT>(-1)) {
        const LRESULT length = SendMessageW(item.hwndItem, CB_GETLBTEXTLEN, item.itemID, 0);
        if (length != CB_ERR && size_t(length) < std::size(text)) {
            SendMessageW(item.hwndItem, CB_GETLBTEXT, item.itemID, reinterpret_cast<LPARAM>(text));
        }
    }
    COLORREF fill = RGB(0, 0, 0);
    COLORREF ink = RGB(255, 255, 255);
    COLORREF paper = RGB(0, 0, 0);
    // A disabled item is drawn black on white. A focused dropdown item, but not the edit field, is
    // drawn inverted with a white fill.
    if (item.itemState & ODS_DISABLED) {
        ink = RGB(0, 0, 0);
        paper = RGB(255, 255, 255);
    } else if ((item.itemState & ODS_FOCUS) && !(item.itemState & ODS_COMBOBOXEDIT)) {
        fill = RGB(255, 255, 255);
        ink = RGB(0, 0, 0);
        paper = RGB(255, 255, 255);
    }
    const HDC dc = item.hDC;
    const int savedState = SaveDC(dc);
    const HBRUSH brush = CreateSolidBrush(fill);
    SelectObject(dc, GetStockObject(NULL_PEN));
    SelectObject(dc, brush);
    // A null pen leaves the right and bottom edge out of Rectangle's fill: one pixel more each way.
    Rectangle(dc, item.rcItem.left, item.rcItem.top, item.rcItem.right + 1, item.rcItem.bottom + 1);
    SetBkMode(dc, OPAQUE);
    SetTextColor(dc, ink);
    SetBkColor(dc, paper);
    RECT rect = item.rcItem;
    DrawTextW(dc, text, -1, &rect, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    // RestoreDC deselects the brush before it is deleted; deleting it while still selected would
    // fail.
    RestoreDC(dc, savedState);
    DeleteObject(brush);
}

// ---- Messages ----

CModalDialog::Answer CAsioControlPanelDlg::onMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        if (!initialise()) {
            end(IDABORT);
        }
        // Returning TRUE from WM_INITDIALOG lets the system set the default focus.
        return {true, TRUE};
    case WM_PAINT:
        PaintSkinnedDialog(window(), m_skin, m_icon);
        return {true, 0};
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORSTATIC:
        SetTextColor(reinterpret_cast<HDC>(wParam), RGB(255, 255, 255));
        SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
        // The black brush paints the controls' backgrounds behind the white text.
        return {true, reinterpret_cast<INT_PTR>(m_background)};
    case WM_CTLCOLORDLG:
        return {true, reinterpret_cast<INT_PTR>(m_background)};
    case WM_DRAWITEM: {
        const auto* const item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        if (wParam == IDC_BRK7_BUFFER_SIZE || wParam == IDC_BRK7_SAMPLE_RATE || wParam == IDC_BRK7_SAMPLE_FORMAT) {
            drawListItem(*item);
            return {true, TRUE};
        }
        return {false, 0};
    }
    case WM_LBUTTONDOWN:
        dragWindow();
        return {true, 0};
    case WM_QUERYDRAGICON:
        return {true, reinterpret_cast<INT_PTR>(m_icon)};
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_BRK7_CLOSE:
            if (HIWORD(wParam) == BN_CLICKED) end(IDOK);
            return {true, 0};
        case IDC_BRK7_ABOUT:
            if (HIWORD(wParam) == BN_CLICKED) onAbout();
            return {true, 0};
        case IDC_BRK7_BUFFER_SIZE:
            if (HIWORD(wParam) == CBN_SELCHANGE) onBufferSizeChange();
            return {true, 0};
        case IDC_BRK7_SAMPLE_RATE:
            if (HIWORD(wParam) == CBN_SELCHANGE) onRateChange();
            return {true, 0};
        case IDC_BRK7_SAMPLE_FORMAT:
            if (HIWORD(wParam) == CBN_SELCHANGE) onFormatChange();
            return {true, 0};
        case IDOK:
        case IDCANCEL:  // Enter and Esc close the panel, as a dialog's default buttons do
            end(LOWORD(wParam));
            return {true, 0};
        default:
            return {false, 0};
        }
    case WM_APP:
        if (wParam == kRefreshAll) {
            refreshAll();
        } else if (wParam == kRegistryChanged) {
            registryChanged();
        }
        return {true, 0};
    case WM_DEVICECHANGE:
        // Only arrival and removal trigger a refresh. It is posted, so it runs outside the device
        // notification.
        if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) {
            PostMessageW(window(), WM_APP, kRefreshAll, 0);
        }
        return {true, TRUE};
    case WM_DESTROY:
        // Runs while the window still exists, so windowCentre() can still be read for the tray
        // window.
        shutdown();
        return {true, 0};
    default:
        return {false, 0};
    }
}

}  // namespace brk7::panel
