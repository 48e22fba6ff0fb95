// Exclusive-mode clients at the formats applications open a WaveRT pin with: 16-bit, 24-bit
// packed, 24 bits in 32, 32-bit and float, each with the extensible and (where one exists) the
// plain tag, on a DAC with 16-, 24- and 32-bit alternate settings. A format the pin's ranges
// cover opens and the device plays the client's samples, converted to its own alternate setting,
// without a glitch; one they do not cover is refused at the open. The signal carries 16 significant bits, which every one of
// these formats holds exactly, so the device's samples are checked bit for bit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "driver_on_bus.h"
#include "sim/audio_stack_client.h"
#include "sim/audio_test_signal.h"
#include "sim/clock.h"
#include "sim/portcls_control.h"
#include "sim/stream_checker.h"
#include "sim/wave_data_format.h"
#include "sim/wave_rt_pin.h"

namespace {

using namespace std::chrono_literals;
using sim::audio::AudioStackClient;
using sim::audio::ClientOptions;
using sim::audio::ClientReport;
using sim::portcls::ClientFormat;

constexpr LONGLONG kMs = 10'000;  // 100-ns units
constexpr UCHAR kSignalBits = 16;
constexpr ULONG kRate = 48000;

struct FormatCase {
    const char* name;
    ClientFormat format;
    bool opens;
};

// Writes the 16-bit test pattern in the client's containers: integers at the top of the
// container, floats as the same value scaled to [-1, 1).
void WritePattern(const ClientFormat& format, ULONGLONG first, PUCHAR frames, ULONG count) {
    const UCHAR bytes = UCHAR(format.containerBits / 8);
    for (ULONG i = 0; i < count; ++i) {
        for (UCHAR channel = 0; channel < format.channels; ++channel) {
            PUCHAR at = frames + (size_t(i) * format.channels + channel) * bytes;
            if (format.type == sim::portcls::SampleType::Float) {
                const float value = float(sim::audio::CaptureSample(first + i, channel, kSignalBits, 2)) / 32768.0f;
                std::memcpy(at, &value, sizeof value);
            } else {
                // 24 bits in 32: the valid bits are the container's top bits all the same.
                sim::audio::WriteContainer(at, bytes, sim::audio::CaptureSample(first + i, channel, kSignalBits, bytes));
            }
        }
    }
}

TEST(WaveRtExclusive, EveryCoveredFormatPlaysBitExactAndTheOthersAreRefused) {
    const FormatCase cases[] = {
        {"16-bit extensible", sim::portcls::Pcm16(kRate, true), true},
        {"16-bit plain", sim::portcls::Pcm16(kRate, false), true},
        {"24-bit packed extensible", sim::portcls::Pcm24Packed(kRate, true), true},
        {"24-bit packed plain", sim::portcls::Pcm24Packed(kRate, false), true},
        {"24 in 32", sim::portcls::Pcm24In32(kRate), true},
        {"32-bit extensible", sim::portcls::Pcm32(kRate, true), true},
        {"32-bit plain", sim::portcls::Pcm32(kRate, false), true},
        // The DAC's alternate settings are all integer PCM, so its pin offers no float range.
        {"float extensible", sim::portcls::Float32(kRate, true), false},
        {"float plain", sim::portcls::Float32(kRate, false), false},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::clock::VirtualClock clock;
        coretest::DriverOnBus driver;
        driver.Plug(coretest::Profile("hs-async-dac-2.0"));
        ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
        CAudioAdapter& adapter = driver.Adapter();
        ASSERT_EQ(adapter.SetPendingSampleRate(kRate), STATUS_SUCCESS);
        PUNKNOWN port = sim::portcls::SubdevicePort(driver.Fdo(), driver.Subdevices().back());
        ASSERT_NE(port, nullptr);
        const std::optional<ULONG> pin = sim::portcls::StreamingPin(port, false);
        ASSERT_TRUE(pin.has_value());

        ClientOptions options;
        options.sharing = sim::audio::Sharing::Exclusive;
        options.format = c.format;
        options.bufferDuration = 10 * kMs;
        options.source = [&c](ULONGLONG first, PUCHAR frames, ULONG count) { WritePattern(c.format, first, frames, count); };
        AudioStackClient client(port, *pin, options);
        const NTSTATUS opened = client.Open();
        if (!c.opens) {
            EXPECT_FALSE(NT_SUCCESS(opened));
            EXPECT_EQ(client.Pin(), nullptr);
            continue;
        }
        ASSERT_EQ(opened, STATUS_SUCCESS) << client.Report().failedCall;

        // The device plays at its own alternate setting; the pattern sits in its top 16 bits.
        const UCHAR interface = adapter.UsbAudio().PlaybackStream()->interfaceNumber;
        const ActiveFormat device = adapter.Engine().ActiveFormatOf(kPlaybackDirection);
        sim::audio::StreamChecker played(
            sim::audio::SignalFormat{UCHAR(c.format.channels), kSignalBits, UCHAR(device.bitsPerSample / 8)});
        driver.Audio().SetPlaybackObserver(interface, played.Observer());
        ASSERT_EQ(client.Run(), STATUS_SUCCESS) << client.Report().failedCall;
        ASSERT_TRUE(sim::clock::RunUntil([&] { return played.Locked(); }, 1s));
        const size_t eventsAtLock = played.Events().size();
        sim::clock::SleepFor(500ms);
        driver.Audio().SetPlaybackObserver(interface, nullptr);
        EXPECT_EQ(played.Events().size(), eventsAtLock) << "a discontinuity after the device locked on";
        EXPECT_GT(played.NextSignalFrame().value_or(0) - played.FirstSignalFrame().value_or(0), kRate / 4);
        const ClientReport report = client.Report();
        EXPECT_EQ(report.glitches, 0u);
        EXPECT_TRUE(report.violations.empty());
        client.Stop();
    }
}

}  // namespace
