// What the tests of hosts driving the driver through COM share: the driver's class registered in
// the process, a duplex virtual device of the catalogue under the kernel driver on the kernel
// simulation (the simulated side of the device I/O seam), and the shared settings at 48000 Hz
// with buffers of 256 frames.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "common/cmn_reg_util.h"
#include "common/named_objects.h"
#include "devaccess/simulated/simulated_power.h"
#include "simulated_machine.h"
#include "stream_signal.h"
#include "test_host.h"
#include "test_support.h"

namespace brk7::test {

inline constexpr char kDuplexProfile[] = "hs-implicit-data-2.0";
inline const std::string kDuplexInstance = "USB\\VID_1234&PID_0001&MI_00\\7&11&0&0000";
inline constexpr DWORD kSwitchGuardMs = kHangGuardMs;

class AsioHostTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_class.registered());
        DeleteRegistryTree(HKEY_CURRENT_USER, kSettingsKeyPath);
        ASSERT_NE(m_settings.readSamplingRate(), 0u);  // creates the key with its defaults
        ASSERT_EQ(m_settings.writeSamplingRate(48000), kRegOk);
        ASSERT_EQ(m_settings.writeBufferSizeIndex(8), kRegOk);  // 256 frames
        ASSERT_EQ(m_machine.StartDriverDevice(kDuplexProfile, u"A-1", kDuplexInstance), 0);
        device_io::simulated::SetDevicesPoweredOn(true);
    }
    void TearDown() override {
        device_io::simulated::SetDevicesPoweredOn(true);
        DeleteRegistryTree(HKEY_CURRENT_USER, kSettingsKeyPath);
    }

    // A host with an initialised driver.
    void Open(TestHost& host) {
        ASSERT_TRUE(host.create());
        ASSERT_EQ(host.driver()->init(nullptr), ASIOTrue) << ErrorMessage(host);
    }
    void OpenAndStream(TestHost& host, bool outputsFirst = false) {
        ASSERT_TRUE(host.create());
        ASSERT_EQ(host.startFullDuplex(CaptureResolution(kDuplexProfile), outputsFirst), ASE_OK) << ErrorMessage(host);
    }
    static std::string ErrorMessage(TestHost& host) {
        char text[124] = {};
        host.driver()->getErrorMessage(text);
        return text;
    }

    const RegisteredDriverClass m_class;
    devaccess_test::SimulatedMachine m_machine;
    CmnRegUtil m_settings;
};

}  // namespace brk7::test
