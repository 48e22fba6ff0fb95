// The control panel's parts that need no second process: premultiplying, the
// skins as the program carries them, the command line, the list tables, the settings signal and
// the two watchers.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <vector>

#include "common/cmn_reg_util.h"
#include "common/driver_mutex.h"
#include "common/named_objects.h"
#include "common/sync_obj.h"
#include "cpl_reg_util.h"
#include "host_watcher.h"
#include "panel_app.h"
#include "panel_tables.h"
#include "registry_watcher.h"
#include "res/resource.h"
#include "sample_rates.h"
#include "skin.h"
#include "test_support.h"

namespace brk7::panel {
namespace {

// ---- Premultiplying ----

struct PremultiplyCase {
    uint8_t b, g, r, a;
    uint8_t expectB, expectG, expectR;
    const char* why;
};
// Each row is traced through the rounding the texts name, (colour * alpha + 127) / 255: for red,
// 200 * 128 + 127 = 25727, and 25727 / 255 = 100; for blue, 50 * 128 + 127 = 6527, giving 25.
const PremultiplyCase kPremultiplyCases[] = {
    {50, 100, 200, 0, 0, 0, 0, "alpha 0 becomes fully black"},
    {50, 100, 200, 128, 25, 50, 100, "(200, 100, 50) at alpha 128 becomes (100, 50, 25)"},
    {50, 100, 200, 255, 50, 100, 200, "opaque pixels stay as they are"},
    {255, 255, 255, 1, 1, 1, 1, "white at alpha 1: 255 / 255"},
    {1, 1, 1, 254, 1, 1, 1, "(1 * 254 + 127) / 255 rounds up to 1"},
    {3, 3, 3, 64, 1, 1, 1, "(3 * 64 + 127) / 255 = 1: rounded to nearest, not truncated"},
};

// Each case is premultiplied alone, with a count of one pixel, so no case can affect another.
TEST(Premultiply, PartCases) {
    for (const PremultiplyCase& c : kPremultiplyCases) {
        // The bytes go in blue, green, red, alpha order, the order the expectations read back from
        // pixel[0] to pixel[3].
        uint8_t pixel[4] = {c.b, c.g, c.r, c.a};
        PremultiplyPixels(pixel, 1);
        EXPECT_EQ(pixel[0], c.expectB) << c.why;
        EXPECT_EQ(pixel[1], c.expectG) << c.why;
        EXPECT_EQ(pixel[2], c.expectR) << c.why;
        EXPECT_EQ(pixel[3], c.a) << "alpha itself never changes: " << c.why;
    }
}

// Every grey level 0..255 is paired with every alpha 0..255, giving 65536 pixels; pixel (a, c)
// sits at byte 4 * (a * 256 + c).
TEST(Premultiply, EveryColourAndAlphaIsRoundedToNearest) {
    std::vector<uint8_t> pixels;
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned c = 0; c < 256; ++c) pixels.insert(pixels.end(), {uint8_t(c), uint8_t(c), uint8_t(c), uint8_t(a)});
    }
    // The count passed is pixels, not bytes: 262144 bytes / 4 = 65536.
    PremultiplyPixels(pixels.data(), pixels.size() / 4);
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned c = 0; c < 256; ++c) {
            const uint8_t* pixel = &pixels[4 * (a * 256 + c)];
            const double exact = c * a / 255.0;
            // A bound of 0.5 means nearest rounding, and c * a / 255 can never lie exactly
            // halfway, since 2 * c * a is even and 255 times an odd number is odd. For example, c
            // 3 and a 64 give 0.753, which rounds to 1.
            ASSERT_LE(std::abs(pixel[0] - exact), 0.5) << "c " << c << " a " << a;
        }
    }
}

// ---- The skins in the program's resources ----

class ProgramResources : public testing::Test {
protected:
    void SetUp() override {
        // Loading as a data file and image resource maps only the resources of the executable
        // beside the tests; none of its code runs.
        m_module = LoadLibraryExW(test::PathBesideTests(L"brk7asiocpl.exe").c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        // A failed assertion in SetUp ends the test before its body runs, so the tests can use
        // m_module freely.
        ASSERT_NE(m_module, nullptr) << GetLastError();
    }
    void TearDown() override {
        // The check is needed because SetUp may have left the handle null.
        if (m_module != nullptr) FreeLibrary(m_module);
    }
    HMODULE m_module = nullptr;
};

TEST_F(ProgramResources, SkinsLoadAtTheirSizesWithPremultipliedAlpha) {
    struct Skin {
        UINT id;
        int width, height;
    };
    for (const Skin& expected : {Skin{IDR_BRK7_PANEL_SKIN, 600, 290}, Skin{IDR_BRK7_ABOUT_SKIN, 600, 190}}) {
        CSkinImage skin;
        ASSERT_TRUE(skin.load(m_module, expected.id)) << expected.id;
        EXPECT_EQ(skin.width(), expected.width);
        EXPECT_EQ(skin.height(), expected.height);
        ASSERT_TRUE(skin.hasAlpha());
        // The rounded corners are transparent, so black once premultiplied; no colour byte of any
        // pixel exceeds its alpha.
        const uint8_t* corner = skin.pixels();
        // The first pixel is the top-left corner, and an OR of its four bytes is zero only when
        // blue, green, red and alpha are all zero.
        EXPECT_EQ(corner[0] | corner[1] | corner[2] | corner[3], 0);
        size_t partial = 0;
        // Width and height are widened to size_t before they are multiplied, so the pixel count is
        // computed in size_t.
        for (size_t i = 0; i < size_t(skin.width()) * size_t(skin.height()); ++i) {
            const uint8_t* pixel = skin.pixels() + 4 * i;
            // After premultiplying, each colour is at most its alpha; a skin that was not
            // premultiplied would fail here at its first semi-transparent pixel.
            ASSERT_LE(std::max({pixel[0], pixel[1], pixel[2]}), pixel[3]) << "pixel " << i;
            // Only alphas strictly between 0 and 255 are counted.
            partial += pixel[3] != 0 && pixel[3] != 255;
        }
        EXPECT_GT(partial, 0u) << "anti-aliased edges carry partial alpha";
    }
}

TEST_F(ProgramResources, ButtonBitmapsAre30By30AndTheIconLoads) {
    for (const UINT id : {IDB_BRK7_CLOSE, IDB_BRK7_ABOUT}) {
        // A width and height of 0 load the bitmap at its stored size, so the 30-by-30 checks test
        // the resource itself.
        const auto bitmap = static_cast<HBITMAP>(LoadImageW(m_module, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, 0));
        ASSERT_NE(bitmap, nullptr) << id;
        BITMAP info{};
        ASSERT_NE(GetObjectW(bitmap, sizeof info, &info), 0);
        EXPECT_EQ(info.bmWidth, 30) << id;
        EXPECT_EQ(info.bmHeight, 30) << id;
        DeleteObject(bitmap);
    }
    // The icon is requested at each of the three sizes separately, and each handle is destroyed
    // after its check.
    for (const int size : {16, 32, 48}) {
        const HICON icon = static_cast<HICON>(
            LoadImageW(m_module, MAKEINTRESOURCEW(IDR_BRK7_MAINFRAME), IMAGE_ICON, size, size, 0));
        EXPECT_NE(icon, nullptr) << size;
        if (icon != nullptr) DestroyIcon(icon);
    }
    const HMENU menu = LoadMenuW(m_module, MAKEINTRESOURCEW(IDR_BRK7_TRAYMENU));
    ASSERT_NE(menu, nullptr);
    // The tray menu's first popup must hold Open at position 0 and Exit at position 1.
    const HMENU file = GetSubMenu(menu, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(GetMenuItemID(file, 0), UINT(ID_BRK7_OPEN));
    EXPECT_EQ(GetMenuItemID(file, 1), UINT(ID_BRK7_EXIT));
    DestroyMenu(menu);
}

TEST_F(ProgramResources, MissingSkinLeavesTheImageEmpty) {
    CSkinImage skin;
    EXPECT_FALSE(skin.load(m_module, 999));
    EXPECT_TRUE(skin.empty());
}

// ---- Command line ----

struct CommandLineCase {
    const wchar_t* commandLine;
    StartMode expected;
    const char* why;
};
// The first token is the program path, quoted when it contains spaces, and it is never taken as
// the parameter.
const CommandLineCase kCommandLines[] = {
    {L"brk7asiocpl.exe", StartMode::kOpenDialog, "nothing: open the dialog"},
    {L"brk7asiocpl.exe quit", StartMode::kQuit, "quit"},
    {L"\"C:\\Program Files\\Brennic\\brk7asiocpl.exe\" nodialog", StartMode::kNoDialog, "nodialog"},
    {L"brk7asiocpl.exe QUIT", StartMode::kOpenDialog, "compared case-sensitively"},
    {L"brk7asiocpl.exe /quit", StartMode::kOpenDialog, "a switch is not the plain parameter"},
    {L"brk7asiocpl.exe -nodialog", StartMode::kOpenDialog, "a switch with a dash neither"},
    {L"brk7asiocpl.exe /x quit", StartMode::kQuit, "switches before the first plain parameter are skipped"},
    {L"brk7asiocpl.exe open quit", StartMode::kOpenDialog, "only the first plain parameter counts"},
    {L"brk7asiocpl.exe quitting", StartMode::kOpenDialog, "compared exactly"},
};

TEST(CommandLine, FirstPlainParameterDecides) {
    for (const CommandLineCase& c : kCommandLines) {
        EXPECT_EQ(ClassifyCommandLine(c.commandLine), c.expected) << c.why;
    }
}

// ---- Tables ----

TEST(Tables, RatesAreThoseOfTheSharedTableWithTheirDsdFlag) {
    // This linear search returns the shared table's entry for a rate, or null when the rate is
    // absent.
    auto shared = [](DWORD hertz) -> const Brk7SampleRate* {
        for (const Brk7SampleRate& rate : kBrk7SampleRates) {
            if (rate.hertz == hertz) return &rate;
        }
        return nullptr;
    };
    // Combined with each entry being found below, equal sizes keep the two panel lists from
    // leaving out a shared rate, provided no rate repeats.
    ASSERT_EQ(std::size(kPcmRates) + std::size(kDsdRates), std::size(kBrk7SampleRates));
    for (const RateEntry& entry : kPcmRates) {
        ASSERT_NE(shared(entry.hertz), nullptr) << entry.hertz;
        EXPECT_EQ(shared(entry.hertz)->dsd, 0) << entry.hertz;
        EXPECT_FALSE(IsDsdRate(entry.hertz));
    }
    for (const RateEntry& entry : kDsdRates) {
        ASSERT_NE(shared(entry.hertz), nullptr) << entry.hertz;
        EXPECT_EQ(shared(entry.hertz)->dsd, 1) << entry.hertz;
        EXPECT_TRUE(IsDsdRate(entry.hertz));
    }
    EXPECT_EQ(kMaxRateItems, 19u);
}

TEST(Tables, BufferSizesAndFormats) {
    // BufferSizeEntryOf maps a stored value to its list position: 0 maps to 0, 64 maps to entry 7,
    // labelled 2048 samples, and an unlisted value maps to -1.
    EXPECT_EQ(BufferSizeEntryOf(0), 0);
    EXPECT_EQ(BufferSizeEntryOf(64), 7);
    EXPECT_STREQ(kBufferSizes[7].text, L"  2048 samples");
    EXPECT_EQ(BufferSizeEntryOf(3), -1) << "not in the table";
    // For formats, 3 gives entry 0, 1 gives entry 1, and 0, which is not listed, gives -1.
    EXPECT_EQ(FormatEntryOf(3), 0);
    EXPECT_EQ(FormatEntryOf(1), 1);
    EXPECT_EQ(FormatEntryOf(0), -1);
    EXPECT_STREQ(kPcmRates[9].text, L" 705.6 kHz") << "one leading blank";
}

// ---- Settings, signalling and the watchers (Wine's registry and named objects) ----

class PanelSettings : public testing::Test {
protected:
    // The settings key is deleted both before and after each test, so every test starts without
    // the key and leaves none behind.
    void SetUp() override { test::DeleteRegistryTree(HKEY_CURRENT_USER, kSettingsKeyPath); }
    void TearDown() override { test::DeleteRegistryTree(HKEY_CURRENT_USER, kSettingsKeyPath); }
};

TEST_F(PanelSettings, PanelWritesSignalAListeningDriver) {
    CCplRegUtil settings;
    // 44100 is the value that the first read stores when it creates the key.
    ASSERT_EQ(settings.readSamplingRate(), 44100u) << "the first read creates the key";
    SYNCOBJ_ASIO driverEvents;
    // The driver's events exist before the write, so the write has something to signal.
    ASSERT_TRUE(driverEvents.create());
    ASSERT_EQ(settings.writeBufferSizeIndex(64), kRegOk);
    // With a timeout of 0, the event must already be set when the write returns.
    EXPECT_EQ(WaitForSingleObject(driverEvents.settingsChanged(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(settings.readBufferSizeIndex(), 64u);
    driverEvents.close();
}

TEST_F(PanelSettings, HostWatcherTurnsADsdRateLeftByAHostIntoItsWordRate) {
    CmnRegUtil settings;
    settings.readSamplingRate();
    // 11289600 is 32 times 352800, the rate the watcher is expected to leave in its place.
    ASSERT_EQ(settings.writeSamplingRate(11289600), kRegOk);
    const UniqueHandle driverMutex = CreateDriverMutex();
    HostWatcher watcher;
    // The watcher is given the driver mutex's handle.
    ASSERT_TRUE(watcher.start(driverMutex.get()));
    EXPECT_FALSE(watcher.hostActive());
    // No host holds the host-activity mutex: the watcher's first step completes at once.
    for (int i = 0; i < 500 && settings.readSamplingRate() != 352800; ++i) Sleep(10);
    EXPECT_EQ(settings.readSamplingRate(), 352800u);
    watcher.stop();
}

TEST_F(PanelSettings, HostWatcherLeavesAPcmRate) {
    CmnRegUtil settings;
    settings.readSamplingRate();
    ASSERT_EQ(settings.writeSamplingRate(22050), kRegOk);
    const UniqueHandle driverMutex = CreateDriverMutex();
    HostWatcher watcher;
    ASSERT_TRUE(watcher.start(driverMutex.get()));
    // A wait of 200 ms gives the watcher time to act; afterwards 22050 must still be stored.
    Sleep(200);
    watcher.stop();
    EXPECT_EQ(settings.readSamplingRate(), 22050u) << "only the driver replaces a rate in neither list";
}

// A window that counts the WM_APP (wParam 0) posts of a registry watcher.
struct CountingWindow {
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        // Only WM_APP with wParam 0 is counted; every message still goes on to DefWindowProcW.
        if (message == WM_APP && wParam == 0) ++posts;
        return DefWindowProcW(window, message, wParam, lParam);
    }
    // The count is static so that the window procedure, a plain function, can reach it; it lives
    // across tests, so the test resets it.
    static inline int posts = 0;
};

TEST_F(PanelSettings, RegistryWatcherPostsToItsWindowFromEveryThread) {
    CmnRegUtil settings;
    settings.readSamplingRate();
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = CountingWindow::Proc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"brk7-test-registry-watcher";
    RegisterClassW(&windowClass);
    // HWND_MESSAGE makes a message-only window, which can receive posts but is never shown.
    const HWND window = CreateWindowW(windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      windowClass.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    CountingWindow::posts = 0;

    CRegistryNotify watcher(HKEY_CURRENT_USER, kSettingsKeyPath, 2);
    EXPECT_EQ(watcher.threadCount(), 2u);
    watcher.setWindow(window);
    ASSERT_TRUE(watcher.start());
    // Two requested watcher threads plus one more give three running threads.
    EXPECT_EQ(watcher.runningThreads(), 3u) << "one thread more than the count";
    // The write must come after every thread is waiting on the key, or a thread could miss the
    // change.
    Sleep(200);  // every thread armed
    ASSERT_EQ(settings.writeSamplingRate(48000), kRegOk);
    for (int i = 0; i < 300 && CountingWindow::posts < 3; ++i) {
        MSG message;
        while (PeekMessageW(&message, window, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(10);
    }
    // Three posts is one per running thread for the single write.
    EXPECT_EQ(CountingWindow::posts, 3) << "each watcher thread reacts to the same change";
    watcher.stop();
    // stop must have ended every thread by the time it returns.
    EXPECT_EQ(watcher.runningThreads(), 0u);
    DestroyWindow(window);
}

TEST(RegistryWatcherCount, ClampedToOneToSixteen) {
    // Requested counts are clamped: 0 becomes 1, and 40 becomes 16.
    EXPECT_EQ(CRegistryNotify(HKEY_CURRENT_USER, L"x", 0).threadCount(), 1u);
    EXPECT_EQ(CRegistryNotify(HKEY_CURRENT_USER, L"x", 40).threadCount(), 16u);
    EXPECT_GE(CountLogicalProcessors(), 1u) << "Wine reports the machine's processors";
}

}  // namespace
}  // namespace brk7::panel
