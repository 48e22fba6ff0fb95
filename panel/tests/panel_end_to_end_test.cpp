// The control panel end to end under Wine: the program started as a user or
// the ASIO driver starts it, against virtual devices that the kernel driver's own code serves
// through the simulated side of the device I/O seam (brk7asiocpl_sim.exe), driven by the messages
// a user's clicks send. The registry, the named objects, the processes and the windows are Wine's.
#include <gtest/gtest.h>

#include <windows.h>

#include <dbt.h>

#include <string>

#include "common/cmn_reg_util.h"
#include "common/driver_mutex.h"
#include "common/sync_obj.h"
#include "control_panel_launch.h"
#include "ownership_thread.h"
#include "panel_driver.h"
#include "res/resource.h"
#include "test_support.h"

namespace brk7::panel::test {
namespace {

constexpr wchar_t kSimulatedPanel[] = L"brk7asiocpl_sim.exe";
constexpr wchar_t kDeliverable[] = L"brk7asiocpl.exe";

// Catalogue devices. An interface with inputs and outputs on one clock (44.1 to 192 kHz): the
// driver holds a current rate for it. Two output-only DACs, one PCM (44.1 to 192 kHz), one also
// DSD (44.1 to 768 kHz): the driver reports no current rate for them (0), so the panel shows the
// stored rate and keeps the list disabled.
constexpr wchar_t kDacId[] = L"USB\\VID_7A3C&PID_0B11&MI_00\\7&1A2B3C&0&0000";
constexpr wchar_t kOutputDacId[] = L"USB\\VID_7A3C&PID_0B13&MI_00\\7&3C2B1A&0&0000";
constexpr wchar_t kDsdDacId[] = L"USB\\VID_7A3C&PID_0B12&MI_00\\7&4D5E6F&0&0000";
const std::wstring kDac = std::wstring(L"hs-multichannel-2.0 KR7-0001 ") + kDacId;
const std::wstring kOutputDac = std::wstring(L"hs-async-dac-2.0 KR7-0003 ") + kOutputDacId;
const std::wstring kDsdDac = std::wstring(L"hs-dsd-dac-2.0 KR7-0002 ") + kDsdDacId;

constexpr int kPanelHeight = 290;
constexpr int kAboutHeight = 190;

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::wstring Selected() {
    CmnRegUtil settings;
    wchar_t selected[kSelectedChars] = {};
    settings.readSelected(selected);
    return selected;
}

const std::vector<std::wstring> kDacRates = {L"  44.1 kHz", L"  48 kHz",    L"  88.2 kHz",
                                             L"  96 kHz",   L"  176.4 kHz", L"  192 kHz"};

class PanelEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(FindTrayWindow(), nullptr) << "a control panel from an earlier test still runs";
        brk7::test::DeleteRegistryTree(HKEY_CURRENT_USER, kSettingsKeyPath);
    }
    void TearDown() override { brk7::test::DeleteRegistryTree(HKEY_CURRENT_USER, kSettingsKeyPath); }

    // The settings a user left behind: the key with its defaults, then these values.
    void storeSettings(DWORD rate, DWORD bufferIndex, const wchar_t* selected) {
        CmnRegUtil settings;
        settings.readSamplingRate();
        ASSERT_EQ(settings.writeSamplingRate(rate), kRegOk);
        ASSERT_EQ(settings.writeBufferSizeIndex(bufferIndex), kRegOk);
        ASSERT_EQ(settings.writeSelected(selected), kRegOk);
    }

    // Ends the running instance with a "quit" start; true when it ended.
    static bool quit(PanelProcess& panel) {
        EXPECT_EQ(RunPanelToEnd(kSimulatedPanel, L"quit"), 0u);
        return panel.waitForExit() == 0;
    }

    CmnRegUtil m_settings;
};

TEST_F(PanelEndToEnd, ChoosingASampleRateChangesTheDeviceAndTheSettings) {
    storeSettings(48000, 8, kDacId);
    SYNCOBJ_ASIO driver;  // a listening ASIO driver's events
    ASSERT_TRUE(driver.create());
    PanelProcess panel(kSimulatedPanel, L"", kDac);
    const HWND dialog = WaitForDialog(panel.id(), kPanelHeight);
    ASSERT_NE(dialog, nullptr);

    ListState rates = ReadList(dialog, IDC_BRK7_SAMPLE_RATE);
    EXPECT_EQ(rates.entries, kDacRates);
    EXPECT_EQ(rates.selectedText(), L"  48 kHz");
    EXPECT_TRUE(rates.enabled);
    EXPECT_EQ(panel.simulation("rate " + Narrow(kDacId)), "48000") << "the stored rate was pushed to the device";

    ResetEvent(driver.settingsChanged());
    ChooseEntry(dialog, IDC_BRK7_SAMPLE_RATE, EntryIndex(rates, L"  96 kHz"));
    EXPECT_EQ(panel.simulation("rate " + Narrow(kDacId)), "96000") << "through the private channel";
    EXPECT_EQ(m_settings.readSamplingRate(), 96000u);
    EXPECT_EQ(WaitForSingleObject(driver.settingsChanged(), 0), WAIT_OBJECT_0) << "the ASIO driver is signalled";
    rates = ReadList(dialog, IDC_BRK7_SAMPLE_RATE);
    EXPECT_EQ(rates.selectedText(), L"  96 kHz");
    EXPECT_TRUE(rates.enabled);

    // Another program changes the stored rate: the panel follows it and pushes it to the device.
    ASSERT_EQ(m_settings.writeSamplingRate(176400), kRegOk);
    EXPECT_TRUE(Eventually([&] { return ReadList(dialog, IDC_BRK7_SAMPLE_RATE).selectedText() == L"  176.4 kHz"; }));
    EXPECT_TRUE(Eventually([&] { return panel.simulation("rate " + Narrow(kDacId)) == "176400"; }));
    EXPECT_TRUE(quit(panel));
    driver.close();
}

TEST_F(PanelEndToEnd, AStoredRateTheDeviceLacksBecomesItsLowestRate) {
    storeSettings(32000, 8, kDacId);
    PanelProcess panel(kSimulatedPanel, L"", kDac);
    const HWND dialog = WaitForDialog(panel.id(), kPanelHeight);
    ASSERT_NE(dialog, nullptr);
    const ListState rates = ReadList(dialog, IDC_BRK7_SAMPLE_RATE);
    EXPECT_EQ(rates.entries, kDacRates);
    EXPECT_EQ(rates.selectedText(), L"  44.1 kHz");
    EXPECT_EQ(m_settings.readSamplingRate(), 44100u);
    EXPECT_EQ(panel.simulation("rate " + Narrow(kDacId)), "44100");
    EXPECT_TRUE(quit(panel));
}

TEST_F(PanelEndToEnd, ChoosingABufferSizeRecordsItAndSignalsTheDriver) {
    storeSettings(44100, 8, kDacId);
    SYNCOBJ_ASIO driver;
    ASSERT_TRUE(driver.create());
    PanelProcess panel(kSimulatedPanel, L"", kDac);
    const HWND dialog = WaitForDialog(panel.id(), kPanelHeight);
    ASSERT_NE(dialog, nullptr);
    ListState sizes = ReadList(dialog, IDC_BRK7_BUFFER_SIZE);
    ASSERT_EQ(sizes.entries.size(), 8u);
    EXPECT_EQ(sizes.selectedText(), L"  256 samples");
    EXPECT_TRUE(sizes.enabled);

    ResetEvent(driver.settingsChanged());
    ChooseEntry(dialog, IDC_BRK7_BUFFER_SIZE, EntryIndex(sizes, L"  2048 samples"));
    EXPECT_EQ(m_settings.readBufferSizeIndex(), 64u);
    EXPECT_EQ(WaitForSingleObject(driver.settingsChanged(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(ReadList(dialog, IDC_BRK7_BUFFER_SIZE).selectedText(), L"  2048 samples");

    // A stored value outside the table: no selection, the list disabled.
    ASSERT_EQ(m_settings.writeBufferSizeIndex(3), kRegOk);
    EXPECT_TRUE(Eventually([&] {
        const ListState list = ReadList(dialog, IDC_BRK7_BUFFER_SIZE);
        return list.selected == CB_ERR && !list.enabled;
    }));
    // Above 128: written back as 128 (4096 samples, not offered).
    ASSERT_EQ(m_settings.writeBufferSizeIndex(500), kRegOk);
    EXPECT_TRUE(Eventually([&] { return m_settings.readBufferSizeIndex() == 128u; }));
    EXPECT_TRUE(quit(panel));
    driver.close();
}

TEST_F(PanelEndToEnd, ChoosingAFormatChangesTheDriverWideSampleFormat) {
    storeSettings(44100, 8, kDacId);
    PanelProcess panel(kSimulatedPanel, L"", kDac);
    const HWND dialog = WaitForDialog(panel.id(), kPanelHeight);
    ASSERT_NE(dialog, nullptr);
    ListState formats = ReadList(dialog, IDC_BRK7_SAMPLE_FORMAT);
    ASSERT_EQ(formats.entries, (std::vector<std::wstring>{L"  32-bit Float", L"  24-bit"}));
    EXPECT_TRUE(formats.enabled);
    const std::string before = panel.simulation("format");
    ASSERT_TRUE(before == "1" || before == "3") << before;
    EXPECT_EQ(formats.selected, before == "3" ? 0 : 1) << "the driver's format is shown";

    const int other = before == "3" ? 1 : 0;
    ChooseEntry(dialog, IDC_BRK7_SAMPLE_FORMAT, other);
    EXPECT_EQ(panel.simulation("format"), other == 0 ? "3" : "1");
    EXPECT_EQ(ReadList(dialog, IDC_BRK7_SAMPLE_FORMAT).selected, other);
    ChooseEntry(dialog, IDC_BRK7_SAMPLE_FORMAT, 1 - other);
    EXPECT_EQ(panel.simulation("format"), before);
    EXPECT_TRUE(quit(panel));
}

TEST_F(PanelEndToEnd, ASecondStartHandsOverToTheFirstAndEnds) {
    storeSettings(44100, 8, kDacId);
    PanelProcess first(kSimulatedPanel, L"nodialog", kDac);
    ASSERT_TRUE(Eventually([] { return FindTrayWindow() != nullptr; }));
    Sleep(300);
    EXPECT_TRUE(FindDialogs(first.id(), kPanelHeight).empty()) << "nodialog: the icon only";

    EXPECT_EQ(RunPanelToEnd(kSimulatedPanel, L"nodialog"), 0u) << "nodialog while an instance runs does nothing";
    Sleep(300);
    EXPECT_TRUE(FindDialogs(first.id(), kPanelHeight).empty());

    EXPECT_EQ(RunPanelToEnd(kSimulatedPanel, L""), 0u) << "the second process ends";
    const HWND dialog = WaitForDialog(first.id(), kPanelHeight);
    ASSERT_NE(dialog, nullptr) << "the first instance opened its dialog";

    // While the dialog is open, a further start reveals it and opens no second one.
    ShowWindow(dialog, SW_MINIMIZE);
    EXPECT_EQ(RunPanelToEnd(kSimulatedPanel, L""), 0u);
    EXPECT_TRUE(Eventually([&] { return !IsIconic(dialog); })) << "shown normally again";
    Sleep(300);
    EXPECT_EQ(FindDialogs(first.id(), kPanelHeight).size(), 1u);

    // "QUIT" and "/quit" are not "quit": they open (here: reveal) the dialog instead.
    EXPECT_EQ(RunPanelToEnd(kSimulatedPanel, L"QUIT"), 0u);
    EXPECT_EQ(RunPanelToEnd(kSimulatedPanel, L"/quit"), 0u);
    EXPECT_EQ(first.waitForExit(500), STILL_ACTIVE);
    EXPECT_TRUE(quit(first));
}

TEST_F(PanelEndToEnd, TheWindowInFrontBeforeAHandOverIsInFrontAgainWhenTheDialogCloses) {
    PanelProcess first(kSimulatedPanel, L"nodialog", kDac);
    ASSERT_TRUE(Eventually([] { return FindTrayWindow() != nullptr; }));
    // The user's window, in front when the second start happens.
    const HWND own = CreateWindowExW(0, L"STATIC", L"brk7 test window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10,
                                     200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(own, nullptr);
    SetForegroundWindow(own);
    ASSERT_TRUE(Eventually([&] { return GetForegroundWindow() == own; }));

    EXPECT_EQ(RunPanelToEnd(kSimulatedPanel, L""), 0u);
    const HWND dialog = WaitForDialog(first.id(), kPanelHeight);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(Eventually([&] { return GetForegroundWindow() != own; })) << "the panel came to the front";
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_BRK7_CLOSE, BN_CLICKED), LPARAM(GetDlgItem(dialog, IDC_BRK7_CLOSE)));
    EXPECT_TRUE(WaitForNoDialog(first.id(), kPanelHeight));
    EXPECT_TRUE(Eventually([&] { return GetForegroundWindow() == own; })) << "the saved window is in front again";
    DestroyWindow(own);
    EXPECT_TRUE(quit(first));
}

TEST_F(PanelEndToEnd, QuitEndsTheRunningInstance) {
    PanelProcess first(kSimulatedPanel, L"nodialog");
    ASSERT_TRUE(Eventually([] { return FindTrayWindow() != nullptr; }));
    EXPECT_EQ(RunPanelToEnd(kSimulatedPanel, L"quit"), 0u);
    EXPECT_EQ(first.waitForExit(), 0u);
    EXPECT_EQ(FindTrayWindow(), nullptr);
    EXPECT_EQ(RunPanelToEnd(kSimulatedPanel, L"quit"), 0u) << "with no instance running, quit does nothing";
    EXPECT_EQ(FindTrayWindow(), nullptr);
}

TEST_F(PanelEndToEnd, TheTrayMenuOpensAndExits) {
    PanelProcess panel(kSimulatedPanel, L"nodialog");
    ASSERT_TRUE(Eventually([] { return FindTrayWindow() != nullptr; }));
    const HWND tray = FindTrayWindow();
    // A left click on the icon, as the shell reports it.
    PostMessageW(tray, WM_APP + 1, 100, WM_LBUTTONUP);
    const HWND dialog = WaitForDialog(panel.id(), kPanelHeight);
    ASSERT_NE(dialog, nullptr);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_BRK7_CLOSE, BN_CLICKED), LPARAM(GetDlgItem(dialog, IDC_BRK7_CLOSE)));
    EXPECT_TRUE(WaitForNoDialog(panel.id(), kPanelHeight));
    EXPECT_EQ(panel.waitForExit(300), STILL_ACTIVE) << "closing the dialog leaves the icon";

    // A right click shows the menu; its "Exit(&X)", chosen with its mnemonic, ends the program.
    PostMessageW(tray, WM_APP + 1, 100, WM_RBUTTONUP);
    HWND menuWindow = nullptr;
    ASSERT_TRUE(Eventually([&] {
        menuWindow = FindWindowW(L"#32768", nullptr);
        return menuWindow != nullptr && IsWindowVisible(menuWindow);
    }));
    DWORD menuProcess = 0;
    GetWindowThreadProcessId(menuWindow, &menuProcess);
    EXPECT_EQ(menuProcess, panel.id());
    // (Wine cannot read another process's menu; the unit tests read the menu resource itself.)
    PostMessageW(menuWindow, WM_CHAR, L'x', 0);
    EXPECT_EQ(panel.waitForExit(), 0u);
    EXPECT_EQ(FindTrayWindow(), nullptr);
}

TEST_F(PanelEndToEnd, DevicesArrivingAndLeavingUpdateTheLists) {
    storeSettings(96000, 4, L"");
    PanelProcess panel(kSimulatedPanel, L"");
    const HWND dialog = WaitForDialog(panel.id(), kPanelHeight);
    ASSERT_NE(dialog, nullptr);
    ListState rates = ReadList(dialog, IDC_BRK7_SAMPLE_RATE);
    EXPECT_TRUE(rates.entries.empty());
    EXPECT_FALSE(rates.enabled);
    EXPECT_FALSE(ReadList(dialog, IDC_BRK7_BUFFER_SIZE).enabled);
    EXPECT_EQ(ReadList(dialog, IDC_BRK7_BUFFER_SIZE).selected, CB_ERR);
    EXPECT_FALSE(ReadList(dialog, IDC_BRK7_SAMPLE_FORMAT).enabled);
    EXPECT_EQ(ReadList(dialog, IDC_BRK7_SAMPLE_FORMAT).selected, CB_ERR);

    EXPECT_EQ(panel.simulation("plug " + Narrow(kDac)), "ok 00000000");
    SendDeviceChange(dialog, DBT_DEVICEARRIVAL);
    EXPECT_TRUE(Eventually([&] { return ReadList(dialog, IDC_BRK7_SAMPLE_RATE).entries == kDacRates; }));
    rates = ReadList(dialog, IDC_BRK7_SAMPLE_RATE);
    EXPECT_EQ(rates.selectedText(), L"  96 kHz");
    EXPECT_TRUE(rates.enabled);
    EXPECT_EQ(Selected(), kDacId) << "the arrived device becomes the selected one";
    EXPECT_EQ(ReadList(dialog, IDC_BRK7_BUFFER_SIZE).selectedText(), L"  128 samples");
    EXPECT_TRUE(ReadList(dialog, IDC_BRK7_SAMPLE_FORMAT).enabled);
    EXPECT_EQ(panel.simulation("rate " + Narrow(kDacId)), "96000");

    EXPECT_EQ(panel.simulation("unplug " + Narrow(kDacId)), "ok 00000000");
    SendDeviceChange(dialog, DBT_DEVICEREMOVECOMPLETE);
    EXPECT_TRUE(Eventually([&] { return ReadList(dialog, IDC_BRK7_SAMPLE_RATE).entries.empty(); }));
    EXPECT_FALSE(ReadList(dialog, IDC_BRK7_SAMPLE_RATE).enabled);
    EXPECT_FALSE(ReadList(dialog, IDC_BRK7_BUFFER_SIZE).enabled);
    EXPECT_EQ(ReadList(dialog, IDC_BRK7_SAMPLE_FORMAT).selected, CB_ERR);
    EXPECT_FALSE(ReadList(dialog, IDC_BRK7_SAMPLE_FORMAT).enabled);

    // Plugged in again, as another device instance: the lists come back.
    EXPECT_EQ(panel.simulation("plug " + Narrow(kDsdDac)), "ok 00000000");
    SendDeviceChange(dialog, DBT_DEVICEARRIVAL);
    EXPECT_TRUE(Eventually([&] { return ReadList(dialog, IDC_BRK7_SAMPLE_RATE).entries.size() == 18u; }))
        << "an output-only DSD DAC: no current rate, so the stored one is shown with the DSD rates, disabled";
    EXPECT_FALSE(ReadList(dialog, IDC_BRK7_SAMPLE_RATE).enabled);
    EXPECT_TRUE(Eventually([&] { return Selected() == kDsdDacId; }));
    EXPECT_TRUE(quit(panel));
}

// The test process as the ASIO host: the driver's own ownership thread holds the driver.
class AsioHost {
public:
    AsioHost() : m_driverMutex(CreateDriverMutex()) {}
    const char* start() { return m_ownership.start(m_driverMutex.get(), DefWindowProcW, nullptr); }
    void stop() { m_ownership.stop(); }

private:
    UniqueHandle m_driverMutex;
    COwnershipThread m_ownership;
};

TEST_F(PanelEndToEnd, ARunningHostKeepsItsDeviceAndGreysOutWhatItHolds) {
    // The host runs on a device that is not connected; the panel shows the one that is.
    const wchar_t kAbsent[] = L"USB\\VID_7A3C&PID_0B11&MI_00\\7&FFFFFF&0&0000";
    storeSettings(48000, 8, kAbsent);
    AsioHost host;
    ASSERT_EQ(host.start(), nullptr);
    PanelProcess panel(kSimulatedPanel, L"", kOutputDac);
    const HWND dialog = WaitForDialog(panel.id(), kPanelHeight);
    ASSERT_NE(dialog, nullptr);
    const ListState rates = ReadList(dialog, IDC_BRK7_SAMPLE_RATE);
    EXPECT_EQ(rates.entries, kDacRates) << "the first device is shown";
    EXPECT_EQ(rates.selectedText(), L"  48 kHz");
    EXPECT_FALSE(rates.enabled);
    EXPECT_EQ(Selected(), kAbsent) << "the host's choice is left alone";
    const ListState sizes = ReadList(dialog, IDC_BRK7_BUFFER_SIZE);
    EXPECT_FALSE(sizes.enabled) << "the buffer size belongs to the host's device";
    EXPECT_EQ(sizes.selected, CB_ERR);

    // The host lets the driver go. At the next registry change the panel finds the stored device
    // still missing and stores its own.
    host.stop();
    Sleep(300);
    ASSERT_EQ(m_settings.writeBufferSizeIndex(16), kRegOk);
    EXPECT_TRUE(Eventually([] { return Selected() == kOutputDacId; }));
    EXPECT_TRUE(quit(panel));
}

TEST_F(PanelEndToEnd, ADsdRateInUseIsShownDisabledAndRepairedWhenTheHostEnds) {
    storeSettings(5644800, 8, kDsdDacId);
    AsioHost host;
    ASSERT_EQ(host.start(), nullptr);
    PanelProcess panel(kSimulatedPanel, L"", kDsdDac);
    const HWND dialog = WaitForDialog(panel.id(), kPanelHeight);
    ASSERT_NE(dialog, nullptr);
    ListState rates = ReadList(dialog, IDC_BRK7_SAMPLE_RATE);
    ASSERT_EQ(rates.entries.size(), 18u) << "10 PCM rates of the device and the 8 DSD rates";
    EXPECT_EQ(rates.entries.front(), L"  44.1 kHz");
    EXPECT_EQ(rates.entries.back(), L"24.5760MHz");
    EXPECT_EQ(rates.selectedText(), L"5.6448MHz");
    EXPECT_FALSE(rates.enabled) << "a DSD rate in use is shown, never offered";
    EXPECT_EQ(m_settings.readSamplingRate(), 5644800u);

    // When the host ends, the panel's host watcher turns the DSD rate into its word rate.
    host.stop();
    EXPECT_TRUE(Eventually([&] { return m_settings.readSamplingRate() == 176400u; }));
    EXPECT_TRUE(Eventually([&] { return ReadList(dialog, IDC_BRK7_SAMPLE_RATE).selectedText() == L"  176.4 kHz"; }))
        << "the registry watcher shows the repaired rate";
    EXPECT_FALSE(ReadList(dialog, IDC_BRK7_SAMPLE_RATE).enabled) << "an output-only DAC reports no current rate";
    EXPECT_TRUE(quit(panel));
}

TEST_F(PanelEndToEnd, TheAboutBoxOpensCentredOnThePanelWithTheVersionText) {
    storeSettings(96000, 8, kDacId);
    PanelProcess panel(kSimulatedPanel, L"", kDac);
    const HWND dialog = WaitForDialog(panel.id(), kPanelHeight);
    ASSERT_NE(dialog, nullptr);
    RECT rect{};
    GetWindowRect(dialog, &rect);
    RECT desktop{};
    GetWindowRect(GetDesktopWindow(), &desktop);
    EXPECT_EQ(rect.left, desktop.right / 2 - 300) << "first opened in the middle of the desktop";
    EXPECT_EQ(rect.top, desktop.bottom / 2 - 145);

    // The screenshot of the panel as it first opens (compared with the reference by CTest).
    const wchar_t* artefacts = _wgetenv(L"BRK7_ARTEFACTS");
    const std::wstring directory = artefacts != nullptr ? artefacts : L".";
    CreateDirectoryW(directory.c_str(), nullptr);  // CTest's folder exists; a manual run's may not
    Sleep(500);  // every control painted
    EXPECT_TRUE(SaveWindowScreenshot(dialog, directory + L"\\panel_dialog.png"));

    // The user drags the panel elsewhere, then clicks the about button.
    SetWindowPos(dialog, nullptr, 40, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    GetWindowRect(dialog, &rect);
    ASSERT_EQ(rect.left, 40);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_BRK7_ABOUT, BN_CLICKED), LPARAM(GetDlgItem(dialog, IDC_BRK7_ABOUT)));
    const HWND about = WaitForDialog(panel.id(), kAboutHeight);
    ASSERT_NE(about, nullptr);
    RECT aboutRect{};
    GetWindowRect(about, &aboutRect);
    EXPECT_EQ((aboutRect.left + aboutRect.right) / 2, (rect.left + rect.right) / 2) << "centred on the panel";
    EXPECT_EQ((aboutRect.top + aboutRect.bottom) / 2, (rect.top + rect.bottom) / 2);
    EXPECT_EQ(aboutRect.left, 40) << "600 wide, like the panel";
    EXPECT_EQ(aboutRect.top, 30 + 145 - 95);

    auto text = [&](int id) {
        wchar_t buffer[128] = {};
        GetDlgItemTextW(about, id, buffer, 128);
        return std::wstring(buffer);
    };
    EXPECT_EQ(text(IDC_BRK7_ABOUT_TITLE), L"Brennic KR-7 Driver");
    EXPECT_EQ(text(IDC_BRK7_ABOUT_VERSION), L"Version 1.0.0.22  built 2023/01/17");
    EXPECT_EQ(text(IDC_BRK7_ABOUT_BLANK), L"");
    EXPECT_EQ(text(IDC_BRK7_ABOUT_CREDIT), L"ASIO Technology by Steinberg Media Technologies GmbH");
    Sleep(500);  // painted
    EXPECT_TRUE(SaveWindowScreenshot(about, directory + L"\\about_box.png"));

    PostMessageW(about, WM_COMMAND, MAKEWPARAM(IDC_BRK7_CLOSE, BN_CLICKED), LPARAM(GetDlgItem(about, IDC_BRK7_CLOSE)));
    EXPECT_TRUE(WaitForNoDialog(panel.id(), kAboutHeight));
    // Closing the panel remembers where it was: the next Open puts it there again.
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_BRK7_CLOSE, BN_CLICKED), LPARAM(GetDlgItem(dialog, IDC_BRK7_CLOSE)));
    EXPECT_TRUE(WaitForNoDialog(panel.id(), kPanelHeight));
    EXPECT_EQ(RunPanelToEnd(kSimulatedPanel, L""), 0u);
    const HWND reopened = WaitForDialog(panel.id(), kPanelHeight);
    ASSERT_NE(reopened, nullptr);
    GetWindowRect(reopened, &rect);
    EXPECT_EQ(rect.left, 40);
    EXPECT_EQ(rect.top, 30);
    EXPECT_TRUE(quit(panel));
}

TEST_F(PanelEndToEnd, TheAsioDriverStartsTheDeliverableFromTheSetupKey) {
    // What the installer will write; until the driver package exists the test writes it.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSetupKeyPath, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring program = brk7::test::PathBesideTests(kDeliverable);
    RegSetValueExW(key, kControlPanelValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(program.c_str()),
                   DWORD((program.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);

    ASSERT_TRUE(LaunchControlPanel());
    HWND dialog = nullptr;
    ASSERT_TRUE(Eventually([&] {
        dialog = FindWindowW(L"#32770", L"Brennic KR-7 Control Panel");
        return dialog != nullptr && IsWindowVisible(dialog);
    }));
    // Wine has no device interfaces: the deliverable's Win32 seam finds no device.
    EXPECT_TRUE(ReadList(dialog, IDC_BRK7_SAMPLE_RATE).entries.empty());
    EXPECT_FALSE(ReadList(dialog, IDC_BRK7_SAMPLE_RATE).enabled);
    DWORD processId = 0;
    GetWindowThreadProcessId(dialog, &processId);
    const UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, processId));
    EXPECT_EQ(RunPanelToEnd(kDeliverable, L"quit"), 0u);
    EXPECT_EQ(WaitForSingleObject(process.get(), kPanelWaitMs), WAIT_OBJECT_0);
    brk7::test::DeleteRegistryTree(HKEY_LOCAL_MACHINE, kSetupKeyPath);
}

}  // namespace
}  // namespace brk7::panel::test
