// Sample-rate changes on started devices: what is refused, what changes nothing, and what an
// accepted change does to the registration, the stored setting and the device's clock.
#include <gtest/gtest.h>

#include <optional>

#include "base/pool_allocation.h"
#include "driver_on_bus.h"
#include "sim/pool_control.h"

namespace {

// The clock entity whose programmed rate is checked on release 2.0 profiles.
constexpr UCHAR kClock = 0x29;

TEST(SampleRateChange, RefusedOrUnchangedOrReRegisteredUnderTheNewName) {
    struct Case {
        const char* what;
        sim::audio::AudioProfile profile;
        std::optional<ULONG> stored;   // "SampleRate" before start
        std::optional<ULONG> pending;  // a pending rate before the change
        ULONG rate;
        NTSTATUS expected;
        ULONG rateAfter;  // in effect, on the clock and in the name
        bool reRegistered;
    };
    // Each case runs on a fresh driver. Repeating the rate in effect changes nothing, unless
    // another rate is pending, in which case it re-registers and clears the pending rate. The
    // output-only device refuses the change and reports rate 0. A stored 22050 leaves no
    // subdevice, so the change is not ready. A rate the device has but no filter name covers is
    // refused.
    const Case cases[] = {
        {"the rate in effect", coretest::Profile("hs-implicit-data-2.0"), std::nullopt, std::nullopt, 44100,
         STATUS_SUCCESS, 44100, false},
        {"a rate the device lacks", coretest::Profile("hs-implicit-data-2.0"), std::nullopt, std::nullopt, 192000,
         STATUS_INVALID_PARAMETER, 44100, false},
        {"output-only with its own clock", coretest::Profile("hs-async-dac-2.0"), std::nullopt, std::nullopt, 48000,
         STATUS_INVALID_DEVICE_REQUEST, 0, false},
        {"no subdevice, so no miniport", coretest::WithClockRates("hs-implicit-data-2.0", {22050, 44100}), 22050u,
         std::nullopt, 44100, STATUS_DEVICE_NOT_READY, 22050, false},
        {"accepted", coretest::Profile("hs-implicit-data-2.0"), std::nullopt, std::nullopt, 48000, STATUS_SUCCESS,
         48000, true},
        {"a rate of the device without a filter name", coretest::WithClockRates("hs-implicit-data-2.0", {16000, 44100}),
         std::nullopt, std::nullopt, 16000, STATUS_INVALID_PARAMETER, 44100, false},
        {"the rate in effect while another is pending", coretest::Profile("hs-implicit-data-2.0"), std::nullopt,
         96000u, 44100, STATUS_SUCCESS, 44100, true},
        {"release 1.0: no clock to program, still accepted", coretest::Profile("fs-adaptive-1.0"), std::nullopt,
         std::nullopt, 32000, STATUS_SUCCESS, 32000, true},
    };
    for (const Case& c : cases) {
        coretest::DriverOnBus driver;
        driver.Plug(c.profile);
        // Written before Start so that starting reads it.
        if (c.stored) sim::registry::SetDword(driver.HardwareKey(), "SampleRate", *c.stored);
        ASSERT_EQ(driver.Start(), STATUS_SUCCESS) << c.what;
        CAudioAdapter& adapter = driver.Adapter();
        if (c.pending) {
            ASSERT_EQ(adapter.SetPendingSampleRate(*c.pending), STATUS_SUCCESS) << c.what;
        }
        const std::vector<std::string> namesBefore = driver.Subdevices();
        // Copied, so the expected history can have the new name appended when a case re-registers.
        std::vector<std::string> history = sim::portcls::RegistrationHistory(driver.Fdo());
        const ULONG writesBefore = sim::registry::WriteCount(driver.HardwareKey(), "SampleRate");

        EXPECT_EQ(driver.Interface()->SetSampleRate(c.rate), c.expected) << c.what;

        ULONG rate = 1;
        EXPECT_EQ(driver.Interface()->GetSampleRate(&rate), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(rate, c.rateAfter) << c.what;
        const std::vector<std::string> namesAfter = driver.Subdevices();
        // A device that had no subdevice gains none from a rate change.
        if (namesBefore.empty()) {
            EXPECT_TRUE(namesAfter.empty()) << c.what;
        } else {
            EXPECT_EQ(namesAfter, std::vector<std::string>{coretest::SubdeviceName(c.rateAfter)}) << c.what;
        }
        if (c.reRegistered) history.push_back(coretest::SubdeviceName(c.rateAfter));
        EXPECT_EQ(sim::portcls::RegistrationHistory(driver.Fdo()), history) << c.what;
        // Exactly one write of the stored rate for each re-registration, and none otherwise.
        EXPECT_EQ(sim::registry::WriteCount(driver.HardwareKey(), "SampleRate"), writesBefore + (c.reRegistered ? 1 : 0))
            << c.what;
        if (c.reRegistered) {
            EXPECT_EQ(sim::registry::GetDword(driver.HardwareKey(), "SampleRate"), c.rateAfter) << c.what;
            EXPECT_EQ(adapter.PendingSampleRate(), 0u) << c.what;
        }
        // Release 1.0 has no clock entity to read, and rate 0 means nothing was programmed.
        if (c.profile.release == sim::audio::ClassRelease::V2 && c.rateAfter != 0) {
            EXPECT_EQ(driver.Audio().ClockRate(kClock), c.rateAfter) << c.what;
        }
        // One adapter and, with a subdevice, one miniport: the old miniport is gone.
        EXPECT_EQ(sim::pool::OutstandingWithTag(kAdapterPoolTag).blocks, namesBefore.empty() ? 1u : 2u) << c.what;

        // Remove and unload must free every pool block, including those of a replaced miniport.
        EXPECT_EQ(driver.Pnp().Remove(driver.Node()), STATUS_SUCCESS) << c.what;
        driver.Pnp().Unload();
        EXPECT_EQ(sim::pool::Outstanding().blocks, 0u) << c.what;
    }
}

// Each rate, including the return to 44100, registers the name for that rate and stores it as the
// setting.
TEST(SampleRateChange, EveryRateOfTheDeviceRegistersItsOwnName) {
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-multichannel-2.0"));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    for (ULONG rate : {48000u, 88200u, 96000u, 176400u, 192000u, 44100u}) {
        EXPECT_EQ(driver.Interface()->SetSampleRate(rate), STATUS_SUCCESS) << rate;
        EXPECT_EQ(driver.Subdevices(), std::vector<std::string>{coretest::SubdeviceName(rate)}) << rate;
        EXPECT_EQ(sim::registry::GetDword(driver.HardwareKey(), "SampleRate"), rate);
    }
}

}  // namespace
