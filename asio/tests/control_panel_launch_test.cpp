// The host's control-panel request starts the program the installer named in the setup key.
#include "control_panel_launch.h"
#include "itf_asio_driver.h"
#include "test_peer_protocol.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace brk7 {
namespace {

// Tests that a driver's controlPanel call starts the program whose path is stored as a plain
// string under the setup key, and that LaunchControlPanel returns false with a missing key, an
// expandable string or a path naming no program. The started helper signals a named manual-reset
// event, which the first test waits on with the hang guard. StoreControlPanel counts the
// terminating null in the byte size. The setup key is deleted before and after each test, and
// controlPanel reports ASE_OK even when nothing could be started.
class ControlPanelLaunchTest : public ::testing::Test {
protected:
    void SetUp() override { test::DeleteRegistryTree(HKEY_LOCAL_MACHINE, kSetupKeyPath); }
    void TearDown() override { test::DeleteRegistryTree(HKEY_LOCAL_MACHINE, kSetupKeyPath); }

    static void StoreControlPanel(DWORD type, const std::wstring& path) {
        const DWORD bytes = static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t));
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSetupKeyPath, kControlPanelValue, type, path.c_str(), bytes),
                  ERROR_SUCCESS);
    }

    const std::wstring m_peer = test::PathBesideTests(L"brk7asio_test_peer.exe");
    const UniqueHandle m_started{CreateEventW(nullptr, TRUE, FALSE, test::kPanelStartedEvent)};
};

TEST_F(ControlPanelLaunchTest, HostRequestStartsTheProgramNamedInTheSetupKey) {
    StoreControlPanel(REG_SZ, m_peer);
    IASIO* driver = nullptr;
    ASSERT_EQ(CItfAsioDriver::CreateInstance(nullptr)->NonDelegatingQueryInterface(
                  CLSID_Brk7AsioDriver, reinterpret_cast<void**>(&driver)),
              S_OK);
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
    EXPECT_EQ(WaitForSingleObject(m_started.get(), test::kHangGuardMs), WAIT_OBJECT_0);
    driver->Release();
}

TEST_F(ControlPanelLaunchTest, StartsNothingWithoutAPlainStringPath) {
    EXPECT_FALSE(LaunchControlPanel()) << "no setup key";
    StoreControlPanel(REG_EXPAND_SZ, m_peer);
    EXPECT_FALSE(LaunchControlPanel()) << "REG_EXPAND_SZ";
    StoreControlPanel(REG_SZ, std::wstring(127, L'x'));
    EXPECT_FALSE(LaunchControlPanel()) << "no such program";

    IASIO* driver = nullptr;
    ASSERT_EQ(CItfAsioDriver::CreateInstance(nullptr)->NonDelegatingQueryInterface(
                  CLSID_Brk7AsioDriver, reinterpret_cast<void**>(&driver)),
              S_OK);
    EXPECT_EQ(driver->controlPanel(), ASE_OK) << "the host is told nothing about a failed start";
    driver->Release();
}

}  // namespace
}  // namespace brk7
