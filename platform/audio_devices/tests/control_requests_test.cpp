// Class and vendor requests over the bus, answered or stalled as a device of each profile would.
#include <gtest/gtest.h>

#include "bus_host.h"
#include "sim/audio_catalogue.h"

namespace sim::audio::testing {
namespace {

// One class or vendor request, sent to a freshly plugged device of the named profile, together
// with the expected outcome.
struct RequestCase {
    const char* profile;
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    std::vector<UCHAR> data;  // OUT: sent; IN: its size is wLength
    // True when the request should complete; false when it should stall.
    bool acked;
    std::vector<UCHAR> answer;  // IN: the bytes that came back
    // The reason is printed with a failed assertion and by PrintTo.
    const char* why;
};

// bmRequestType 0x21/0xA1 addresses class requests to an interface (OUT/IN), 0x22/0xA2 to an
// endpoint, and 0x41 is a vendor OUT request to an interface. For entities, wIndex carries the
// entity ID in its high byte and the interface in its low byte. wValue carries the control
// selector high and the channel low. Multi-byte values are little-endian, so 44100 Hz is 0xAC44,
// sent as 44 AC 00 00.
const RequestCase kRequestCases[] = {
    // Release 2.0 clock source 0x29, feature unit 0x0A, headphone terminal 0x14.
    {"hs-async-dac-2.0", 0xA1, 0x01, 0x0100, 0x2900, std::vector<UCHAR>(4), true, {0x44, 0xAC, 0x00, 0x00},
     "frequency CUR: the first rate at plug-in"},
    {"hs-async-dac-2.0", 0xA1, 0x02, 0x0100, 0x2900, std::vector<UCHAR>(2), true, {0x06, 0x00},
     "RANGE read of the subrange count alone"},
    {"hs-async-dac-2.0", 0xA1, 0x02, 0x0100, 0x2900, std::vector<UCHAR>(14), true,
     {0x06, 0x00, 0x44, 0xAC, 0, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0}, "RANGE cut to wLength: the first subrange"},
    {"hs-async-dac-2.0", 0x21, 0x01, 0x0100, 0x2900, {0x00, 0x77, 0x01, 0x00}, true, {}, "SET 96000: offered"},
    {"hs-async-dac-2.0", 0x21, 0x01, 0x0100, 0x2900, {0x00, 0x7D, 0x00, 0x00}, false, {}, "SET 32000: not offered"},
    {"hs-async-dac-2.0", 0x21, 0x01, 0x0100, 0x2900, {0x00, 0x77}, false, {}, "SET with a short value"},
    {"hs-async-dac-2.0", 0xA1, 0x01, 0x0200, 0x2900, std::vector<UCHAR>(1), true, {0x01}, "validity CUR"},
    {"hs-async-dac-2.0", 0x21, 0x01, 0x0200, 0x2900, {0x01}, false, {}, "validity cannot be set"},
    {"hs-async-dac-2.0", 0xA1, 0x01, 0x0100, 0x0A00, std::vector<UCHAR>(1), true, {0x00}, "master mute CUR"},
    {"hs-async-dac-2.0", 0xA1, 0x01, 0x0101, 0x0A00, std::vector<UCHAR>(1), false, {}, "channel 1 has no mute"},
    {"hs-async-dac-2.0", 0xA1, 0x02, 0x0201, 0x0A00, std::vector<UCHAR>(8), true,
     {0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00, 0x01}, "volume RANGE: -127..0 dB in 1 dB steps"},
    {"hs-async-dac-2.0", 0xA1, 0x02, 0x0100, 0x0A00, std::vector<UCHAR>(8), false, {}, "mute has no RANGE"},
    {"hs-async-dac-2.0", 0xA1, 0x01, 0x0203, 0x0A00, std::vector<UCHAR>(2), false, {}, "no channel 3"},
    {"hs-async-dac-2.0", 0xA1, 0x01, 0x0300, 0x0A00, std::vector<UCHAR>(1), false, {}, "bass is not offered"},
    {"hs-async-dac-2.0", 0x21, 0x01, 0x0200, 0x0A00, {0x00, 0xF6}, true, {}, "master volume -10 dB"},
    {"hs-async-dac-2.0", 0xA1, 0x01, 0x0200, 0x1400, std::vector<UCHAR>(6), true, {0x02, 0x03, 0, 0, 0, 0},
     "connector CUR: two channels plugged in"},
    {"hs-async-dac-2.0", 0xA1, 0x01, 0x0200, 0x0100, std::vector<UCHAR>(6), false, {},
     "the streaming terminal has no connector control"},
    {"hs-async-dac-2.0", 0xA1, 0x01, 0x0100, 0x5500, std::vector<UCHAR>(4), false, {}, "no entity 0x55"},
    {"hs-async-dac-2.0", 0xA1, 0x01, 0x0100, 0x2901, std::vector<UCHAR>(4), false, {},
     "entity requests go to the audio control interface"},
    {"hs-async-dac-2.0", 0x41, 0x00, 0x0001, 0x0001, {}, false, {}, "no stream-mode request on this device"},
    // The DSD DAC knows the stream-mode request, for its streaming interface only.
    {"hs-dsd-dac-2.0", 0x41, 0x00, 0x0001, 0x0001, {}, true, {}, "stream mode 1 on interface 1"},
    {"hs-dsd-dac-2.0", 0x41, 0x00, 0x0001, 0x0000, {}, false, {}, "interface 0 carries no stream"},
    {"hs-dsd-dac-2.0", 0x41, 0x01, 0x0001, 0x0001, {}, false, {}, "unknown vendor request"},
    // Internal clock 0x28, read-only S/PDIF clock 0x29, selector 0x2A.
    {"hs-multichannel-2.0", 0xA1, 0x01, 0x0100, 0x2A00, std::vector<UCHAR>(1), true, {0x01}, "selector CUR"},
    {"hs-multichannel-2.0", 0x21, 0x01, 0x0100, 0x2A00, {0x02}, true, {}, "select pin 2"},
    {"hs-multichannel-2.0", 0x21, 0x01, 0x0100, 0x2A00, {0x03}, false, {}, "there is no pin 3"},
    {"hs-multichannel-2.0", 0x21, 0x01, 0x0100, 0x2A00, {0x00}, false, {}, "pins count from 1"},
    {"hs-multichannel-2.0", 0x21, 0x01, 0x0100, 0x2900, {0x80, 0xBB, 0x00, 0x00}, false, {},
     "the S/PDIF clock's rate is read only"},
    {"hs-multichannel-2.0", 0xA1, 0x01, 0x0100, 0x2900, std::vector<UCHAR>(4), true, {0x44, 0xAC, 0, 0},
     "but can be read"},
    // Release 1.0: feature unit 0x02, playback endpoint 0x01 with the sampling frequency
    // control, capture endpoint 0x82 without.
    {"fs-adaptive-1.0", 0xA1, 0x81, 0x0201, 0x0200, std::vector<UCHAR>(2), true, {0x00, 0x00}, "GET_CUR volume"},
    {"fs-adaptive-1.0", 0xA1, 0x82, 0x0200, 0x0200, std::vector<UCHAR>(2), true, {0x00, 0x81}, "GET_MIN volume"},
    {"fs-adaptive-1.0", 0xA1, 0x83, 0x0200, 0x0200, std::vector<UCHAR>(2), true, {0x00, 0x00}, "GET_MAX volume"},
    {"fs-adaptive-1.0", 0xA1, 0x84, 0x0200, 0x0200, std::vector<UCHAR>(2), true, {0x00, 0x01}, "GET_RES volume"},
    {"fs-adaptive-1.0", 0xA1, 0x01, 0x0200, 0x0200, std::vector<UCHAR>(2), false, {}, "a 2.0 CUR is no 1.0 GET"},
    {"fs-adaptive-1.0", 0xA1, 0x82, 0x0100, 0x0200, std::vector<UCHAR>(1), false, {}, "mute has no MIN"},
    {"fs-adaptive-1.0", 0x21, 0x01, 0x0100, 0x0200, {0x01}, true, {}, "SET_CUR mute"},
    {"fs-adaptive-1.0", 0x22, 0x01, 0x0100, 0x0001, {0x44, 0xAC, 0x00}, true, {}, "endpoint SET_CUR 44100"},
    {"fs-adaptive-1.0", 0x22, 0x01, 0x0100, 0x0001, {0x00, 0x77, 0x01}, false, {}, "96000 is not listed"},
    {"fs-adaptive-1.0", 0x22, 0x01, 0x0100, 0x0082, {0x44, 0xAC, 0x00}, false, {},
     "the capture endpoint has no sampling frequency control"},
    {"fs-adaptive-1.0", 0xA2, 0x81, 0x0100, 0x0082, std::vector<UCHAR>(3), true, {0x80, 0x3E, 0x00},
     "but answers GET_CUR with its rate"},
};

// Lets gtest label each parameter by its profile and reason instead of raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.profile << ": " << c.why; }

class ClassRequests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ClassRequests, AnsweredAsTheDeviceWould) {
    const RequestCase& c = GetParam();
    // Each case plugs a new host, so a SET in one case cannot change another case's answer.
    BusHost host(FindProfile(c.profile)->profile);
    std::vector<UCHAR> data = c.data;
    const NTSTATUS status = host.Control(c.bmRequestType, c.bRequest, c.wValue, c.wIndex, data);
    ASSERT_EQ(NT_SUCCESS(status), c.acked) << c.why;
    // Only IN requests have an answer to compare; OUT cases check only ack or stall.
    if (c.acked && (c.bmRequestType & 0x80) != 0) {
        EXPECT_EQ(data, c.answer) << c.why;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ClassRequests, ::testing::ValuesIn(kRequestCases));

// What a request changed is what the device then reports and streams with.
TEST(ClassRequestEffects, RatesSelectorsVolumeAndStreamModeStick) {
    // Setting the internal clock 0x28 to 96000 (bytes 00 77 01 00 = 0x17700) shows through
    // selector 0x2A while pin 1 is selected.
    BusHost multichannel(FindProfile("hs-multichannel-2.0")->profile);
    std::vector<UCHAR> rate = {0x00, 0x77, 0x01, 0x00};
    ASSERT_TRUE(NT_SUCCESS(multichannel.Control(0x21, 0x01, 0x0100, 0x2800, rate)));
    EXPECT_EQ(multichannel.Audio().ClockRate(0x2A), 96000u) << "the selector routes the internal clock";
    std::vector<UCHAR> pin = {0x02};
    // Selecting pin 2 routes the read-only S/PDIF clock, at 44100, through the selector.
    ASSERT_TRUE(NT_SUCCESS(multichannel.Control(0x21, 0x01, 0x0100, 0x2A00, pin)));
    EXPECT_EQ(multichannel.Audio().ClockRate(0x2A), 44100u) << "now the S/PDIF clock";
    std::vector<UCHAR> readBack(1);
    ASSERT_TRUE(NT_SUCCESS(multichannel.Control(0xA1, 0x01, 0x0100, 0x2A00, readBack)));
    EXPECT_EQ(readBack, std::vector<UCHAR>{0x02});

    BusHost dac(FindProfile("hs-async-dac-2.0")->profile);
    // The bytes 00 0A read as 0x0A00 = 2560, and 2560 / 256 = +10 dB. The device clamps this to 0.
    std::vector<UCHAR> tooLoud = {0x00, 0x0A};  // +10 dB, above the 0 dB maximum
    ASSERT_TRUE(NT_SUCCESS(dac.Control(0x21, 0x01, 0x0200, 0x0A00, tooLoud)));
    EXPECT_EQ(dac.Audio().Volume(0x0A, 0), SHORT(0));
    std::vector<UCHAR> mute = {0x01};
    ASSERT_TRUE(NT_SUCCESS(dac.Control(0x21, 0x01, 0x0100, 0x0A00, mute)));
    EXPECT_EQ(dac.Audio().Mute(0x0A, 0), true);
    // Unplugging headphone terminal 0x14 is allowed because it has a connector control.
    EXPECT_TRUE(dac.Audio().SetConnected(0x14, false));
    std::vector<UCHAR> connector(6);
    ASSERT_TRUE(NT_SUCCESS(dac.Control(0xA1, 0x01, 0x0200, 0x1400, connector)));
    EXPECT_EQ(connector[0], 0) << "no channels while unplugged";

    BusHost dsd(FindProfile("hs-dsd-dac-2.0")->profile);
    std::vector<UCHAR> none;
    // Vendor request 0x00 carries the mode in wValue and the interface in wIndex. The device
    // records modes 2 and 0 for interface 1 in order.
    ASSERT_TRUE(NT_SUCCESS(dsd.Control(0x41, 0x00, 0x0002, 0x0001, none)));
    ASSERT_TRUE(NT_SUCCESS(dsd.Control(0x41, 0x00, 0x0000, 0x0001, none)));
    const std::vector<StreamModeRequest> modes = dsd.Audio().StreamModeRequests();
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0].interfaceNumber, 1);
    EXPECT_EQ(modes[0].mode, 2);
    EXPECT_EQ(modes[1].mode, 0);
}

// Clock validity after a rate change, read through the class request on a device timed by a
// clock the test moves.
struct LockCase {
    ClockLock lock;
    // The read times are offsets from the rate change, and every read is checked in order against
    // its expected validity.
    std::vector<std::pair<ULONG, bool>> reads;  // (milliseconds after the change, valid)
};

// AfterMilliseconds 50 becomes valid at exactly +50 ms. AfterRequests 2 ignores time: the first
// two reads are invalid and the third is valid.
const LockCase kLockCases[] = {
    {{ClockLock::Kind::Immediate, 0}, {{0, true}, {1, true}}},
    {{ClockLock::Kind::AfterMilliseconds, 50}, {{0, false}, {49, false}, {50, true}, {51, true}}},
    {{ClockLock::Kind::AfterRequests, 2}, {{0, false}, {0, false}, {0, true}, {100, true}}},
    {{ClockLock::Kind::Never, 0}, {{0, false}, {1000, false}}},
};

TEST(ClockValidity, FollowsTheLockBehaviourAfterARateChange) {
    for (const LockCase& c : kLockCases) {
        // Each case starts from a fresh copy of the profile. std::get throws unless entity 0 is a
        // ClockSource.
        AudioProfile profile = FindProfile("hs-async-dac-2.0")->profile;
        std::get<ClockSource>(profile.entities[0]).lock = c.lock;
        ULONG now = 1000;
        // The device's time source reads `now`, so assigning to `now` moves device time without a
        // bus.
        AudioDevice device(profile, [&now] { return now; });
        // 0xBB80 = 48000: a rate change that starts the lock behaviour.
        std::vector<UCHAR> rate = {0x80, 0xBB, 0x00, 0x00};
        ASSERT_EQ(device.ControlRequest({0x21, 0x01, 0x0100, 0x2900, 4}, rate), usb::ControlResult::Ack);
        for (const auto& [after, valid] : c.reads) {
            now = 1000 + after;
            std::vector<UCHAR> answer;
            // The device appends the one validity byte to the empty answer vector.
            ASSERT_EQ(device.ControlRequest({0xA1, 0x01, 0x0200, 0x2900, 1}, answer), usb::ControlResult::Ack);
            EXPECT_EQ(answer, std::vector<UCHAR>{UCHAR(valid ? 1 : 0)})
                << "lock kind " << int(c.lock.kind) << " at +" << after << " ms";
        }
    }
}

}  // namespace
}  // namespace sim::audio::testing
