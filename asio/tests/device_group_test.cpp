// The device channel and device group against the kernel driver's own control channel: virtual
// devices of the catalogue under the kernel driver on the kernel simulation, reached through the
// simulated side of the device I/O seam, with the event the simulated kernel signals.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "device_group.h"
#include "devaccess/device_list.h"
#include "shared/asio_control.h"
#include "simulated_machine.h"
#include "stream_signal.h"

namespace brk7 {
namespace {

using devaccess_test::SimulatedMachine;

constexpr int32_t kStatusSuccess = 0;
// A duplex interface (capture and playback on one clock) and an interface with many channels,
// neither a KR-7 model; and the duplex interface as a KR-7 model.
constexpr char kDuplexProfile[] = "hs-implicit-data-2.0";
constexpr char kMultichannelProfile[] = "hs-multichannel-2.0";
const std::string kDuplexInstance = "USB\\VID_1234&PID_0001&MI_00\\7&11&0&0000";
const std::string kMultichannelInstance = "USB\\VID_1234&PID_0002&MI_00\\7&22&0&0000";
const std::string kModelInstance = "USB\\VID_7A3C&PID_0B11&MI_00\\7&33&0&0000";

const DEVICE_ENTRY* EntryOf(CDeviceList& list, const std::string& instanceId) {
    const std::wstring id(instanceId.begin(), instanceId.end());
    return list.at(list.findByInstanceId(id.c_str()));
}

class DeviceGroupTest : public testing::Test {
protected:
    void Start(const char* profile, const std::string& instanceId, const char16_t* serial) {
        ASSERT_EQ(m_machine.StartDriverDevice(profile, serial, instanceId), kStatusSuccess) << profile;
    }
    const DEVICE_ENTRY& Entry(const std::string& instanceId) {
        if (m_list.size() == 0) m_list.enumerate();
        const DEVICE_ENTRY* entry = EntryOf(m_list, instanceId);
        EXPECT_NE(entry, nullptr) << instanceId;
        static const DEVICE_ENTRY kNone{};
        return entry != nullptr ? *entry : kNone;
    }

    SimulatedMachine m_machine;
    CDeviceList m_list;
};

TEST_F(DeviceGroupTest, AnUnlistedDeviceIsDescribedByItsFormatsAndTheGenericRules) {
    Start(kDuplexProfile, kDuplexInstance, u"A-1");
    const DEVICE_ENTRY& entry = Entry(kDuplexInstance);
    CDeviceGroup group;
    ASSERT_TRUE(group.open(entry));
    CDeviceChannel& channel = *group.member(0);

    EXPECT_GT(group.inputCount(), 0u);
    EXPECT_GT(group.outputCount(), 0u);
    EXPECT_FALSE(group.isFloat()) << "the device offers integer samples only";
    EXPECT_EQ(group.bitsPerSample(), channel.bitsPerSample());
    EXPECT_EQ(group.rateRange(), std::make_pair(ULONG(entry.rateRange[0]), ULONG(entry.rateRange[1])));
    EXPECT_EQ(channel.currentRate(), entry.readSampleRate());
    EXPECT_TRUE(group.ping());

    ULONG input = 0;
    ULONG output = 0;
    ASSERT_TRUE(group.latencies(256, &input, &output));
    EXPECT_EQ(input, 256u);
    EXPECT_EQ(output, ULONG(double(channel.currentRate()) / 1000.0 * 6.132 + 256.0));

    char name[CDeviceChannel::kChannelNameBytes];
    ASSERT_TRUE(group.channelName(Direction::kInput, 0, name));
    EXPECT_STREQ(name, "Brennic KR-7 ASIO Driver In 01");
    ASSERT_TRUE(group.channelName(Direction::kOutput, 1, name));
    EXPECT_STREQ(name, "Brennic KR-7 ASIO Driver Out 02");
    EXPECT_EQ(strlen(name), 31u);
    EXPECT_FALSE(group.channelName(Direction::kOutput, group.outputCount(), name));

    // A second group cannot take the device: the first holds it.
    CDeviceGroup second;
    EXPECT_FALSE(second.open(entry));
    EXPECT_EQ(second.size(), 0u);
}

TEST_F(DeviceGroupTest, AModelIsOfferedItsMeasuredRatesWithTheirLatenciesAndNames) {
    Start(kDuplexProfile, kModelInstance, u"M-1");
    const DEVICE_ENTRY& entry = Entry(kModelInstance);
    CDeviceGroup group;
    ASSERT_TRUE(group.open(entry));
    const std::pair<ULONG, ULONG> range = group.rateRange();
    EXPECT_GE(range.first, 44100u);
    EXPECT_LE(range.second, 192000u);
    ASSERT_LE(range.first, 48000u);
    ASSERT_GE(range.second, 48000u);
    ASSERT_TRUE(group.setRate(48000));
    EXPECT_EQ(entry.readSampleRate(), 48000u);

    ULONG capturePackets = 0;
    ASSERT_TRUE(entry.read(IOCTL_ASIO_GET_CAPTURE_PACKETS, &capturePackets, sizeof capturePackets));
    struct Case {
        ULONG frames;
        ULONG input;
        ULONG output;
    };
    // Input: capture packets as milliseconds, the converter's 16 frames, the buffer. Output: the
    // buffer, half a millisecond, the kernel's margin (1 ms at 16 frames to 5 ms at 4096) and 81.
    const Case cases[] = {
        {16, capturePackets * 48 + 16 + 16, 16 + 24 + 48 + 81},
        {256, capturePackets * 48 + 16 + 256, 256 + 24 + 59 + 81},
        {4096, capturePackets * 48 + 16 + 4096, 4096 + 24 + 240 + 81},
    };
    for (const Case& c : cases) {
        ULONG input = 0;
        ULONG output = 0;
        ASSERT_TRUE(group.latencies(c.frames, &input, &output)) << c.frames;
        EXPECT_EQ(input, c.input) << c.frames;
        EXPECT_EQ(output, c.output) << c.frames;
    }

    char name[CDeviceChannel::kChannelNameBytes];
    ASSERT_TRUE(group.channelName(Direction::kInput, 0, name));
    EXPECT_STREQ(name, "In 1");
    ASSERT_TRUE(group.channelName(Direction::kOutput, 1, name));
    EXPECT_STREQ(name, "Out 2");
}

TEST_F(DeviceGroupTest, TwoDevicesAreOneWithChannelsNumberedAcrossThem) {
    Start(kDuplexProfile, kDuplexInstance, u"A-1");
    Start(kMultichannelProfile, kMultichannelInstance, u"B-1");
    const DEVICE_ENTRY& first = Entry(kDuplexInstance);
    const DEVICE_ENTRY& second = Entry(kMultichannelInstance);
    CDeviceGroup group;
    ASSERT_TRUE(group.open(first));
    ASSERT_TRUE(group.open(second));
    ASSERT_EQ(group.size(), 2u);
    CDeviceChannel& a = *group.member(0);
    CDeviceChannel& b = *group.member(1);
    EXPECT_EQ(group.inputCount(), a.inputChannels() + b.inputChannels());
    EXPECT_EQ(group.outputCount(), a.outputChannels() + b.outputChannels());
    EXPECT_EQ(group.rateRange(), std::make_pair(std::max(a.lowestRate(), b.lowestRate()),
                                                std::min(a.highestRate(), b.highestRate())));
    EXPECT_EQ(group.bitsPerSample(), std::min(a.bitsPerSample(), b.bitsPerSample()));

    ChannelLocation location{};
    ASSERT_TRUE(group.locate(Direction::kOutput, a.outputChannels(), &location));
    EXPECT_EQ(location.member, 1u);
    EXPECT_EQ(location.channel, 0u);
    ASSERT_TRUE(group.locate(Direction::kInput, a.inputChannels() - 1, &location));
    EXPECT_EQ(location.member, 0u);
    EXPECT_FALSE(group.locate(Direction::kInput, group.inputCount(), &location));

    // Generated names go on counting across the members.
    char name[CDeviceChannel::kChannelNameBytes];
    ASSERT_TRUE(group.channelName(Direction::kOutput, a.outputChannels(), name));
    char expected[CDeviceChannel::kChannelNameBytes];
    snprintf(expected, sizeof expected, "Brennic KR-7 ASIO Driver Out %02lu",
             static_cast<unsigned long>(a.outputChannels() + 1));
    EXPECT_STREQ(name, expected);

    // Both run at one rate the two share.
    const ULONG rate = group.rateRange().first;
    ASSERT_TRUE(group.setRate(rate));
    EXPECT_EQ(first.readSampleRate(), rate);
    EXPECT_EQ(second.readSampleRate(), rate);
    bool on = false;
    EXPECT_TRUE(group.poweredOn(&on));
    EXPECT_TRUE(on);
}

// The rings end to end: capture delivers the device's test signal without a gap, buffer after
// buffer paced by the kernel's event, and output is taken without blocking. The simulated kernel
// runs on the wall clock here, so a loaded machine can make it lose a transfer and restart its
// stream: the ring's reset flag then ends a wait, and the group starts over as the streaming
// thread's recovery does; the signal must be continuous between such restarts.
TEST_F(DeviceGroupTest, StreamsTheDevicesSignalThroughTheRings) {
    Start(kDuplexProfile, kDuplexInstance, u"A-1");
    CDeviceGroup group;
    ASSERT_TRUE(group.open(Entry(kDuplexInstance)));
    CDeviceChannel& channel = *group.member(0);
    constexpr ULONG kFrames = 256;
    constexpr ULONG kSlots = 2;
    const ULONG bytes = group.bitsPerSample() / 8;
    ASSERT_TRUE(group.prepare(kSlots, kFrames, bytes, true, true, 0, false, BRK7_SAMPLE_TYPE_INTEGER))
        << GetLastError();
    const HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stop, nullptr);
    const auto begin = [&group] {
        for (ULONG slot = 0; slot < kSlots; ++slot) ASSERT_TRUE(group.queueInput(slot));
        ASSERT_TRUE(group.start());
        ASSERT_TRUE(group.fifoReady());
    };
    begin();

    const ASIO_FORMAT_RECORD* format = nullptr;
    for (const ASIO_FORMAT_RECORD& record : channel.formats()) {
        if (record.sampleRate == channel.currentRate()) format = &record;
    }
    ASSERT_NE(format, nullptr);
    ASSERT_EQ(bytes * 8, format->captureBits & 0xFFFF) << "capture in the group's container";
    CaptureContinuity continuity(channel.inputChannels(), CaptureResolution(kDuplexProfile), bytes);
    constexpr int kBuffers = 400;
    int restarts = 0;
    bool aligned = false;
    for (int buffer = 0; buffer < kBuffers; ++buffer) {
        const ULONG slot = ULONG(buffer) % kSlots;
        const WaitResult result = group.waitSlot(slot, stop);
        if (result == kStreamRestarted) {
            group.cancelAll();
            group.silenceAll();
            ASSERT_TRUE(group.stop());
            begin();
            continuity.Restart();
            aligned = false;
            ++restarts;
            continue;
        }
        ASSERT_EQ(result, kSlotReady) << "buffer " << buffer;
        // The first buffer of every stretch tells the kernel where this side stands.
        if (!aligned) {
            ASSERT_TRUE(group.alignPositions());
            aligned = true;
        }
        continuity.Check(channel.inputBuffer(slot), kFrames);
        ASSERT_TRUE(group.queueInput(slot));
        memset(channel.outputBuffer(slot), 0, size_t(kFrames) * bytes * channel.outputChannels());
        EXPECT_TRUE(group.writeSlot(slot));
    }
    EXPECT_EQ(continuity.Discontinuities(), 0u) << continuity.FirstProblem();
    EXPECT_GE(continuity.Frames(), ULONGLONG(kBuffers - restarts) * kFrames);
    // How often the wall-clock kernel restarts depends on the machine's load: the stream must
    // only have run at all.
    EXPECT_LT(restarts, kBuffers) << "the stream never ran";
    printf("[ stream   ] %llu frames captured, %d restarts of the kernel's stream\n",
           static_cast<unsigned long long>(continuity.Frames()), restarts);

    // A stop request ends a wait at once, whatever the ring holds.
    SetEvent(stop);
    EXPECT_EQ(group.waitSlot(0, stop), kWaitStopped);
    EXPECT_TRUE(group.stop());
    EXPECT_TRUE(group.unprepare());
    CloseHandle(stop);
}

}  // namespace
}  // namespace brk7
