// The named objects between an ASIO host, a second host and the control panel, each a real process.
#include "common/cmn_reg_util.h"
#include "common/driver_mutex.h"
#include "common/mutex_lock.h"
#include "common/named_objects.h"
#include "common/reg_util2.h"
#include "ownership_thread.h"
#include "settings_watcher.h"
#include "test_peer_protocol.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace brk7 {
namespace {

using test::StartPeer;

// This polls with a zero timeout. On a mutex a successful wait also takes ownership, which is why
// a ReleaseMutex follows that use.
bool IsSignalled(HANDLE object) {
    return WaitForSingleObject(object, 0) == WAIT_OBJECT_0;
}

// Opening by name succeeds only while some process still holds a handle to the event. The probe
// handle closes on return.
bool NamedEventExists(const wchar_t* name) {
    const UniqueHandle event(OpenEventW(SYNCHRONIZE, FALSE, name));
    return static_cast<bool>(event);
}

class SignallingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Deleting the key and reading the rate recreates it with its defaults, so every test
        // starts at 44100.
        test::DeleteRegistryTree(HKEY_CURRENT_USER, kSettingsKeyPath);
        ASSERT_EQ(m_settings.readSamplingRate(), 44100u);  // creates the key
        ASSERT_TRUE(m_driverMutex);
    }
    void TearDown() override { test::DeleteRegistryTree(HKEY_CURRENT_USER, kSettingsKeyPath); }

    // The member initializer runs at construction, before SetUp, which then asserts that the mutex
    // was created.
    const UniqueHandle m_driverMutex = CreateDriverMutex();
    CmnRegUtil m_settings;
};

TEST_F(SignallingTest, OneHostAtATime) {
    COwnershipThread first;
    // start returns nullptr on success; on failure it returns a message, as the third host shows.
    ASSERT_EQ(first.start(m_driverMutex.get(), DefWindowProcW, nullptr), nullptr);
    EXPECT_NE(first.window(), nullptr);
    // These named objects exist only once a host owns the driver, so they are opened after the
    // first start.
    const UniqueHandle hostActive(OpenEventW(SYNCHRONIZE, FALSE, kHostActiveEventName));
    const UniqueHandle hostActivity(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kHostActivityMutexName));
    ASSERT_TRUE(hostActive && hostActivity);
    EXPECT_TRUE(IsSignalled(hostActive.get()));

    {
        // A second process in host mode prints the refusal and exits with 1.
        test::ChildProcess second = StartPeer({L"host"});
        EXPECT_EQ(second.readAll(), kMsgUsedByAnotherHost);
        EXPECT_EQ(second.finish(), 1u);
    }
    // Stopping the owner frees the driver and resets the host-active event.
    first.stop();
    EXPECT_FALSE(IsSignalled(hostActive.get())) << "reset when the host lets the driver go";

    test::ChildProcess second = StartPeer({L"host"});
    ASSERT_EQ(second.readLine(), test::kPeerOwned);
    EXPECT_TRUE(IsSignalled(hostActive.get()));
    // The zero-timeout wait times out because the peer owns the mutex.
    EXPECT_EQ(WaitForSingleObject(hostActivity.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the other host holds the host-activity mutex";
    COwnershipThread third;
    // An in-process host is refused with the same message while the peer owns the driver.
    EXPECT_STREQ(third.start(m_driverMutex.get(), DefWindowProcW, nullptr), kMsgUsedByAnotherHost);
    EXPECT_EQ(third.window(), nullptr);

    EXPECT_EQ(second.finish(), 0u);
    EXPECT_FALSE(IsSignalled(hostActive.get()));
    // WAIT_OBJECT_0 rather than WAIT_ABANDONED shows that the peer released the mutex before it
    // exited. The wait takes ownership, hence the release.
    EXPECT_EQ(WaitForSingleObject(hostActivity.get(), 0), WAIT_OBJECT_0) << "released, not abandoned";
    ReleaseMutex(hostActivity.get());

    COwnershipThread fourth;
    EXPECT_EQ(fourth.start(m_driverMutex.get(), DefWindowProcW, nullptr), nullptr) << "free again";
}

// The hidden window gets the driver's procedure and creation parameter.
TEST_F(SignallingTest, HiddenWindowUsesTheDriversProcedure) {
    struct Driver {
        // WM_CREATE carries the creation parameter passed to start; here that parameter is the
        // Driver object.
        static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
            if (message == WM_CREATE) {
                auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
                static_cast<Driver*>(create->lpCreateParams)->created = window;
            }
            return DefWindowProcW(window, message, wParam, lParam);
        }
        HWND created = nullptr;
    } driver;
    COwnershipThread ownership;
    ASSERT_EQ(ownership.start(m_driverMutex.get(), &Driver::Procedure, &driver), nullptr);
    EXPECT_EQ(driver.created, ownership.window());
    EXPECT_FALSE(IsWindowVisible(ownership.window()));
    wchar_t className[32] = {};
    GetClassNameW(ownership.window(), className, 32);
    EXPECT_STREQ(className, L"BRK7ASIO");
}

TEST_F(SignallingTest, HostEndingAtADsdRateLeavesItsPcmRate) {
    test::ChildProcess host = StartPeer({L"host"});
    ASSERT_EQ(host.readLine(), test::kPeerOwned);
    {
        // Writes the rate under the driver mutex while the peer host still owns the driver.
        const MutexLock lock(m_driverMutex.get());
        ASSERT_EQ(m_settings.writeSamplingRate(5644800), kRegOk);  // what the host ran at
    }
    ASSERT_EQ(host.finish(), 0u);
    // When the host ends, the DSD bit rate becomes its word rate: 5644800 becomes 176400.
    EXPECT_EQ(m_settings.readSamplingRate(), 176400u);
}

TEST_F(SignallingTest, ChangeSignalledByThePanelReachesTheListeningDriver) {
    CRegUtil2 events;
    ASSERT_TRUE(events.create());
    // This auto-reset event starts unsignalled. It orders the callback's write to `seen` before
    // the reads that follow the wait.
    const UniqueHandle received(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    SettingsSnapshot seen{};
    CSettingsWatcher watcher;
    ASSERT_TRUE(watcher.start(events, m_driverMutex.get(), [&](const SettingsSnapshot& snapshot) {
        seen = snapshot;
        SetEvent(received.get());
    }));
    // The presence marker stays signalled while a watcher runs, so a signalling side can tell that
    // a driver listens.
    EXPECT_TRUE(IsSignalled(events.presenceMarker()));

    const wchar_t id[] = L"USB\\VID_F00D&PID_0001\\5&1";
    // The peer's signal mode takes the rate, the buffer-size index and the selected id.
    EXPECT_EQ(test::RunToEnd(test::PathBesideTests(L"brk7asio_test_peer.exe"), {L"signal", L"96000", L"8", id}), 0u);
    ASSERT_EQ(WaitForSingleObject(received.get(), test::kHangGuardMs), WAIT_OBJECT_0);
    EXPECT_EQ(seen.samplingRate, 96000u);
    EXPECT_EQ(seen.bufferSizeIndex, 8u);
    EXPECT_STREQ(seen.selected, id);

    watcher.stop();
    EXPECT_FALSE(IsSignalled(events.presenceMarker())) << "no watcher runs";
}

TEST_F(SignallingTest, ChangeSignalledWithoutAListeningDriverCreatesNothing) {
    // Precondition: no watcher's marker exists from an earlier test.
    ASSERT_FALSE(NamedEventExists(kPresenceMarkerName));
    EXPECT_EQ(test::RunToEnd(test::PathBesideTests(L"brk7asio_test_peer.exe"), {L"signal", L"48000", L"2", L"x"}), 0u);
    EXPECT_EQ(m_settings.readSamplingRate(), 48000u);
    // The signalling side stores the settings but creates neither named event when no driver
    // listens.
    EXPECT_FALSE(NamedEventExists(kPresenceMarkerName));
    EXPECT_FALSE(NamedEventExists(kSettingsChangedEventName));
}

TEST_F(SignallingTest, AbandonedDriverMutexCountsAsOwned) {
    // The peer exits while holding the driver mutex, which leaves it abandoned. MutexLock still
    // reports ownership.
    test::ChildProcess holder = StartPeer({L"abandon"});
    ASSERT_EQ(holder.readLine(), test::kPeerHolding);
    ASSERT_EQ(holder.finish(), 0u);
    const MutexLock lock(m_driverMutex.get());
    EXPECT_TRUE(lock.owns());
}

TEST_F(SignallingTest, EventHolderCopiesAllOrNothing) {
    CRegUtil2 driver;
    SYNCOBJ_ASIO copy;
    // copyTo fails before create and fills nothing.
    EXPECT_FALSE(driver.copyTo(copy)) << "nothing created yet";
    ASSERT_TRUE(driver.create());
    ASSERT_TRUE(driver.copyTo(copy));
    driver.close();
    EXPECT_EQ(driver.presenceMarker(), nullptr);
    // The copy owns its own handles: the named objects live on through it.
    EXPECT_TRUE(NamedEventExists(kPresenceMarkerName));
    // The copy's handles stay usable after the original is closed.
    EXPECT_TRUE(SetEvent(copy.watcherQuit()));
    copy.close();
    // Closing the copy drops the last handle, so the named event disappears.
    EXPECT_FALSE(NamedEventExists(kPresenceMarkerName));
}

}  // namespace
}  // namespace brk7
