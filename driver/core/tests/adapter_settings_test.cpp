// The per-device settings at device start: the sample rate and its registry value, the
// Performance key, the host-controller workaround, native DSD, the packet dump flag and the
// serial number, each seen through a catalogue device on the simulated bus.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "base/driver_globals.h"
#include "driver_on_bus.h"

namespace {

// ClockRate is checked on this clock ID only for cases that settle a fixed rate.
constexpr UCHAR kClock = 0x29;  // the clock source of the catalogue's profiles

// The vendor stream-mode requests that went to the device.
size_t StreamModeRequests(const sim::usb::VirtualDevice& device) {
    size_t count = 0;
    for (const sim::usb::SetupPacket& setup : device.ControlLog()) {
        // 0x41 is a host-to-device vendor request addressed to an interface, and request 0 is the
        // stream-mode one, so standard and class requests in the log are not counted.
        if (setup.bmRequestType == 0x41 && setup.bRequest == 0) ++count;
    }
    return count;
}

TEST(SampleRateSetting, SettlesTheRateTheDeviceStartsAt) {
    struct Case {
        const char* what;
        sim::audio::AudioProfile profile;
        std::optional<ULONG> stored;
        ULONG rate;                  // in effect, on the clock and in the subdevice name
        std::optional<ULONG> after;  // "SampleRate" afterwards
        // How many times the start wrote "SampleRate"; a supported rate is not rewritten, so a
        // stray write shows up here even when the stored value stays the same.
        ULONG writes;
    };
    // With no value, 44100 is chosen and written. 192000 is not among the profile's rates, so the
    // lowest, 44100, replaces it. The output-only device settles rate 0, and its stored 96000 is
    // neither changed nor rewritten.
    const Case cases[] = {
        {"absent: 44100, stored", coretest::Profile("hs-implicit-data-2.0"), std::nullopt, 44100, 44100u, 1},
        {"a supported rate stays", coretest::Profile("hs-implicit-data-2.0"), 96000u, 96000, 96000u, 0},
        {"unsupported: the lowest rate, stored", coretest::Profile("hs-implicit-data-2.0"), 192000u, 44100, 44100u,
         1},
        {"absent on a device without 44100: the lowest rate",
         coretest::WithClockRates("hs-implicit-data-2.0", {48000, 96000}), std::nullopt, 48000, 48000u, 2},
        {"output-only with its own clock: no fixed rate, nothing read",
         coretest::Profile("hs-async-dac-2.0"), 96000u, 0, 96000u, 0},
    };
    for (const Case& c : cases) {
        coretest::DriverOnBus driver;
        driver.Plug(c.profile);
        // The value has to be in the hardware key before Start, because the rate is settled while
        // the device starts.
        if (c.stored) sim::registry::SetDword(driver.HardwareKey(), "SampleRate", *c.stored);
        ASSERT_EQ(driver.Start(), STATUS_SUCCESS) << c.what;
        // Seeded with 1, not 0, so the output-only case shows that GetSampleRate really writes 0
        // rather than leaving the variable untouched.
        ULONG rate = 1;
        EXPECT_EQ(driver.Interface()->GetSampleRate(&rate), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(rate, c.rate) << c.what;
        EXPECT_EQ(sim::registry::GetDword(driver.HardwareKey(), "SampleRate"), c.after) << c.what;
        EXPECT_EQ(sim::registry::WriteCount(driver.HardwareKey(), "SampleRate"), c.writes) << c.what;
        // Rate 0 means no fixed rate, so there is no clock rate to compare.
        if (c.rate != 0) {
            EXPECT_EQ(driver.Audio().ClockRate(kClock), c.rate) << c.what;
        }
        // Exactly one subdevice is expected, and its name carries the settled rate, which is 0 for
        // the output-only device.
        EXPECT_EQ(driver.Subdevices(), std::vector<std::string>{coretest::SubdeviceName(c.rate)}) << c.what;
        // The inspector shows the filter at the rate the function's own settling gives; it must
        // be the rate this start settled on.
        CUSBAudioCL& audio = driver.Adapter().UsbAudio();
        EXPECT_EQ(audio.HasFixedRate(), c.rate != 0) << c.what;
        if (c.rate != 0) {
            ULONG settled = 0;
            // An absent value is passed as 0. Settling again from the same stored value must reach
            // the rate Start reached, e.g. 192000 gives 44100.
            EXPECT_EQ(audio.SettleStartRate(c.stored.value_or(0), &settled), STATUS_SUCCESS) << c.what;
            EXPECT_EQ(settled, c.rate) << c.what;
        }
    }
}

using RegistryValues = std::map<std::string, ULONG>;

// Creates the Performance key even when values is empty; that is the only difference between the
// "an empty key" and "no key" cases.
void StorePerformanceValues(const RegistryValues& values) {
    sim::registry::CreateKey(coretest::kPerformanceKey);
    for (const auto& [name, value] : values) sim::registry::SetDword(coretest::kPerformanceKey, name, value);
}

TEST(PerformanceSetting, TheKeyTunesThePipelineWithinItsLimits) {
    struct Case {
        const char* what;
        bool key;
        RegistryValues values;
        // param1 to param4 in that order; {1, 8, 1, 8} is what a start gives when the key holds
        // nothing usable.
        PerformanceValues expected;
        // Values an earlier device start read: the pipeline is driver-wide, so the start under
        // test begins from what they left instead of from the defaults.
        std::optional<RegistryValues> earlier = std::nullopt;
    };
    const Case cases[] = {
        {"no key", false, {}, {1, 8, 1, 8}},
        {"an empty key", true, {}, {1, 8, 1, 8}},
        {"param2 0 is the default", true, {{"param2", 0}}, {1, 8, 1, 8}},
        {"param2 20 is capped", true, {{"param2", 20}}, {1, 8, 1, 8}, RegistryValues{{"param2", 3}}},
        {"param1 3 gives one frame", true, {{"param1", 3}, {"param3", 5}}, {1, 8, 1, 8}},
        {"transfers in flight are taken", true, {{"param2", 3}, {"param4", 1}}, {1, 3, 1, 1}},
    };
    for (const Case& c : cases) {
        coretest::DriverOnBus driver;
        size_t device = 0;
        // The earlier start uses device 0 with its own key values, so the start under test is on
        // device 1.
        if (c.earlier) {
            StorePerformanceValues(*c.earlier);
            driver.Plug(coretest::Profile("hs-implicit-data-2.0"));
            ASSERT_EQ(driver.Start(), STATUS_SUCCESS) << c.what;
            // The earlier start leaves param2 at 3, so a capped 20 that comes out 8 cannot be a
            // leftover; if the values matched, the case would prove nothing.
            ASSERT_NE(g_driver.performance.param2, c.expected.param2) << c.what << ": no head start";
            device = 1;
        }
        // Written after the earlier start so that start saw only its own values, since every
        // device reads the same key.
        if (c.key) StorePerformanceValues(c.values);
        driver.Plug(coretest::Profile("hs-implicit-data-2.0"));
        ASSERT_EQ(driver.Start(device), STATUS_SUCCESS) << c.what;
        const PerformanceValues& actual = g_driver.performance;
        EXPECT_EQ(actual.param1, c.expected.param1) << c.what;
        EXPECT_EQ(actual.param2, c.expected.param2) << c.what;
        EXPECT_EQ(actual.param3, c.expected.param3) << c.what;
        EXPECT_EQ(actual.param4, c.expected.param4) << c.what;
    }
}

TEST(PerformanceSetting, AValueThatIsNotAFourByteDwordLeavesThePairAtItsDefaults) {
    struct Case {
        const char* what;
        ULONG type;
        std::vector<UCHAR> data;
    };
    const Case cases[] = {
        {"a string", REG_SZ, {'1', 0, 0, 0}},
        {"a two-byte dword", REG_DWORD, {2, 0}},
        {"an empty dword", REG_DWORD, {}},
        {"four bytes of binary", REG_BINARY, {2, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        coretest::DriverOnBus driver;
        // param2 and param4 are valid dwords and only param3 is broken, so the checks show which
        // pair the bad value pulls back to its defaults.
        StorePerformanceValues({{"param2", 4}, {"param4", 2}});
        // SetValue stores raw bytes under the given type. The string and binary cases both carry
        // four bytes, so the type and the length together decide whether the value is readable.
        sim::registry::SetValue(coretest::kPerformanceKey, "param3", c.type, c.data);
        driver.Plug(coretest::Profile("hs-implicit-data-2.0"));
        ASSERT_EQ(driver.Start(), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(g_driver.performance.param2, 4u) << c.what << ": the playback pair is unaffected";
        // param3 falls back to 1, and param4 falls back to 8 even though the key holds 2 for it.
        EXPECT_EQ(g_driver.performance.param3, 1u) << c.what;
        EXPECT_EQ(g_driver.performance.param4, 8u) << c.what << ": the capture pair keeps its defaults";
    }
}

TEST(ControllerWorkaround, AppliesToDuplexDevicesOnTheAffectedControllers) {
    struct Case {
        const char* what;
        ULONG pciVendor;
        USB_CONTROLLER_FLAVOR flavor;
        const char* profile;
        std::optional<ULONG> force;
        bool workaround;
    };
    const Case cases[] = {
        {"AMD OHCI, duplex", 0x1022, OHCI_Generic, "hs-implicit-data-2.0", std::nullopt, true},
        {"AMD EHCI, duplex", 0x1022, EHCI_Generic, "hs-implicit-data-2.0", std::nullopt, false},
        {"ATI, duplex", 0x1002, EHCI_Generic, "hs-multichannel-2.0", std::nullopt, true},
        {"ATI, output-only", 0x1002, EHCI_Generic, "hs-async-dac-2.0", std::nullopt, false},
        {"Intel, duplex", 0x8086, EHCI_Generic, "hs-implicit-data-2.0", std::nullopt, false},
        {"Intel, duplex, forced", 0x8086, EHCI_Generic, "hs-implicit-data-2.0", 1u, true},
        {"Intel, duplex, force 0", 0x8086, EHCI_Generic, "hs-implicit-data-2.0", 0u, false},
        {"Intel, output-only, forced", 0x8086, EHCI_Generic, "hs-async-dac-2.0", 1u, false},
    };
    for (const Case& c : cases) {
        // Identity of the simulated host controller, handed to the bus before any device is
        // plugged.
        sim::usb::ControllerIdentity controller;
        controller.pciVendorId = c.pciVendor;
        controller.flavor = c.flavor;
        coretest::DriverOnBus driver(controller);
        // Key values unlike the defaults, so the checks can tell which parameters come from the
        // key and which from the workaround.
        StorePerformanceValues({{"param2", 5}, {"param4", 6}});
        driver.Plug(coretest::Profile(c.profile));
        // A nonzero ForceAMDChipset turns the workaround on whatever the controller, though only
        // for duplex devices. A value of 0 leaves the controller's own decision in place, which is
        // off for vendor 0x8086.
        if (c.force) sim::registry::SetDword(driver.HardwareKey(), "ForceAMDChipset", *c.force);
        ASSERT_EQ(driver.Start(), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(driver.Adapter().UsesAmdWorkaround(), c.workaround) << c.what;
        // The workaround's playback pair wins over the key; capture still follows the key.
        EXPECT_EQ(g_driver.performance.param1, c.workaround ? 2u : 1u) << c.what;
        EXPECT_EQ(g_driver.performance.param2, c.workaround ? 3u : 5u) << c.what;
        // param3 is not in the key, so it stays at its default of 1 in every case.
        EXPECT_EQ(g_driver.performance.param3, 1u) << c.what;
        EXPECT_EQ(g_driver.performance.param4, 6u) << c.what;
    }
}

TEST(DsdSetting, TheValueDecidesOrTheDeviceIsAsked) {
    struct Case {
        const char* what;
        const char* profile;
        std::optional<ULONG> value;
        bool capable;
        size_t probes;  // stream-mode requests sent at start
    };
    const Case cases[] = {
        {"absent, device answers: capable", "hs-dsd-dac-2.0", std::nullopt, true, 1},
        {"absent, device stalls: not capable", "hs-async-dac-2.0", std::nullopt, false, 1},
        {"0: not capable, not asked", "hs-dsd-dac-2.0", 0u, false, 0},
        {"1: capable, not asked", "hs-async-dac-2.0", 1u, true, 0},
    };
    for (const Case& c : cases) {
        coretest::DriverOnBus driver;
        driver.Plug(coretest::Profile(c.profile));
        // Once a value is stored, it decides on its own and no probe is sent.
        if (c.value) sim::registry::SetDword(driver.HardwareKey(), "DSDNativeModeSupported", *c.value);
        ASSERT_EQ(driver.Start(), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(driver.Adapter().IsDsdCapable(), c.capable) << c.what;
        // Counted at the wire, so a stalled probe counts as well.
        EXPECT_EQ(StreamModeRequests(driver.Usb()), c.probes) << c.what;
        // Only a device that answered the probe has a recorded request in its audio model, so the
        // mode is checked just there.
        if (c.probes != 0 && c.capable) {
            ASSERT_EQ(driver.Audio().StreamModeRequests().size(), 1u) << c.what;
            EXPECT_EQ(driver.Audio().StreamModeRequests()[0].mode, 0) << c.what << ": the probe switches DSD off";
        }
    }
}

TEST(DumpSetting, OnlyAReadableValueChangesTheDriverWideFlag) {
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-async-dac-2.0"));
    driver.Plug(coretest::Profile("hs-implicit-data-2.0"));
    // 0xFFFFFFFE read as a signed dword is -2.
    sim::registry::SetDword(driver.HardwareKey(0), "gDumpCapture", 0xFFFFFFFE);
    // Device 1's value is a string, not a dword. It starts after device 0, so it would overwrite
    // -2 if it were read.
    sim::registry::SetValue(driver.HardwareKey(1), "gDumpCapture", REG_SZ, {'0', 0, 0, 0});
    ASSERT_EQ(driver.Start(0), STATUS_SUCCESS);
    EXPECT_EQ(g_driver.dumpCaptureFlag, -2);
    ASSERT_EQ(driver.Start(1), STATUS_SUCCESS);
    EXPECT_EQ(g_driver.dumpCaptureFlag, -2) << "an unreadable value leaves the flag as it was";
}

TEST(SerialNumber, IsReadAtStartAndMayBeAbsent) {
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-async-dac-2.0"));    // serial "VA0001"
    driver.Plug(coretest::Profile("fs-adaptive-1.0"));     // no serial number
    ASSERT_EQ(driver.Start(0), STATUS_SUCCESS);
    ASSERT_EQ(driver.Start(1), STATUS_SUCCESS);
    const CUSBString& serial = driver.Adapter(0).SerialNumber();
    // "VA0001" is six UTF-16 characters.
    ASSERT_EQ(serial.CharacterCount(), 6u);
    const std::u16string text = {serial.Character(0), serial.Character(1), serial.Character(2),
                                 serial.Character(3), serial.Character(4), serial.Character(5)};
    EXPECT_EQ(text, u"VA0001");
    // The device without a serial string gets an empty one of size 0.
    EXPECT_EQ(driver.Adapter(1).SerialNumber().Size(), 0u);
}

// A device that answers the serial number's second read short, or stalls it, still starts; the
// serial holds only the characters that came.
TEST(SerialNumber, AShortOrRefusedReadKeepsWhatCame) {
    struct Case {
        const char* what;
        bool stall;
        ULONG limit;  // bytes the device sends at most
        std::u16string expected;
    };
    // Byte counts include the 2-byte descriptor header. A limit of 8 leaves 6 bytes, which is 3
    // characters; a limit of 9 leaves 7, the odd byte is dropped, and 3 characters remain.
    const Case cases[] = {
        {"three characters of six", false, 8, u"VA0"},
        {"half a character", false, 9, u"VA0"},
        {"a stalled read", true, 0, u""},
    };
    for (const Case& c : cases) {
        coretest::DriverOnBus driver;
        driver.Plug(coretest::Profile("hs-async-dac-2.0"));  // serial "VA0001"
        // Byte 16 of a standard device descriptor is iSerialNumber, the string index of the
        // serial.
        const UCHAR serialIndex = driver.Usb().Descriptors().device[16];
        // Matches a device-to-host GET_DESCRIPTOR (request 6) for the string at that index.
        // wLength must be above 4, so a read of 4 bytes or fewer passes untouched and only the
        // longer read is cut short or stalled.
        auto serialRead = [serialIndex](const sim::usb::SetupPacket& setup) {
            return setup.bmRequestType == 0x80 && setup.bRequest == 6 && setup.wValue == (0x0300 | serialIndex) &&
                   setup.wLength > 4;
        };
        if (c.stall) {
            driver.Usb().StallControl(serialRead);
        } else {
            driver.Usb().LimitControlIn(serialRead, c.limit);
        }
        ASSERT_EQ(driver.Start(), STATUS_SUCCESS) << c.what;
        const CUSBString& serial = driver.Adapter().SerialNumber();
        std::u16string text;
        // Built from CharacterCount, so a partial or empty serial is compared as it stands.
        for (ULONG i = 0; i < serial.CharacterCount(); ++i) text += serial.Character(i);
        EXPECT_EQ(text, c.expected) << c.what;
    }
}

}  // namespace
