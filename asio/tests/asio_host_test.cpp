// The ASIO driver as hosts drive it: created through COM, initialised, queried, streaming full
// duplex from a virtual device of the catalogue under the kernel driver on the kernel simulation
// (the simulated side of the device I/O seam), with the behaviours in which hosts differ.
//
// The kernel simulation runs on the wall clock here, so a loaded machine can make the kernel
// restart its stream now and then; the driver's recovery follows it. Assertions are on what the
// host received (switch counts, sample positions, the signal between restarts, reset requests),
// never on how long something took.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "asio_host_fixture.h"
#include "driver_identity.h"

namespace brk7 {
namespace {

using devaccess_test::SimulatedMachine;
using test::AsioHostTest;
using test::HostBehaviour;
using test::kDuplexInstance;
using test::kDuplexProfile;
using test::kSwitchGuardMs;
using test::TestHost;

constexpr unsigned kSwitchesPerCase = 100;

uint32_t BytesOf(ASIOSampleType type) { return type == ASIOSTInt16LSB ? 2 : type == ASIOSTInt24LSB ? 3 : 4; }

TEST_F(AsioHostTest, ProbingHostsInitQueryAndReleaseWithoutStarting) {
    // Some hosts pass the foreground window, which can be none; some probe dozens of times in a
    // fraction of a second.
    for (int probe = 0; probe < 30; ++probe) {
        TestHost host;
        ASSERT_TRUE(host.create()) << probe;
        ASSERT_EQ(host.driver()->init(nullptr), ASIOTrue) << probe << ": " << ErrorMessage(host);
        long inputs = 0;
        long outputs = 0;
        ASSERT_EQ(host.driver()->getChannels(&inputs, &outputs), ASE_OK);
        EXPECT_GT(inputs, 0);
        EXPECT_GT(outputs, 0);
        EXPECT_EQ(host.driver()->canSampleRate(48000.0), ASE_OK);
        EXPECT_EQ(host.driver()->canSampleRate(22050.0), ASE_NoClock);
        ASIOChannelInfo info{};
        info.channel = 1;
        info.isInput = ASIOFalse;
        ASSERT_EQ(host.driver()->getChannelInfo(&info), ASE_OK);
        EXPECT_STREQ(info.name, "Brennic KR-7 ASIO Driver Out 02");
        EXPECT_EQ(info.isActive, ASIOFalse);
        EXPECT_EQ(host.release(), 0u) << probe;
    }
}

TEST_F(AsioHostTest, AnswersTheQueriesOfAnInitialisedDriver) {
    TestHost host;
    Open(host);
    IASIO& driver = *host.driver();
    EXPECT_EQ(driver.init(nullptr), ASIOFalse);
    EXPECT_EQ(ErrorMessage(host), "ASIO driver was initialized before this time.\n");

    long minimum = 0, maximum = 0, preferred = 0, granularity = -1;
    ASSERT_EQ(driver.getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(minimum, 256);
    EXPECT_EQ(maximum, 256);
    EXPECT_EQ(preferred, 256);
    EXPECT_EQ(granularity, 0);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver.getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000.0);
    long inputLatency = 0;
    long outputLatency = 0;
    ASSERT_EQ(driver.getLatencies(&inputLatency, &outputLatency), ASE_OK);
    EXPECT_EQ(inputLatency, 256);
    EXPECT_EQ(outputLatency, long(48.0 * 6.132 + 256.0));

    ASIOClockSource clocks[2] = {};
    long sources = 2;
    ASSERT_EQ(driver.getClockSources(clocks, &sources), ASE_OK);
    EXPECT_EQ(sources, 1);
    EXPECT_STREQ(clocks[0].name, "Internal");
    EXPECT_EQ(driver.setClockSource(1), ASE_NotPresent);

    // An output-ready call before any buffer exists, and the format selectors.
    EXPECT_EQ(driver.outputReady(), ASE_OK);
    ASIOIoFormat format{};
    format.formatType = kASIODSDFormat;
    EXPECT_EQ(driver.future(kAsioCanDoIoFormat, &format), ASE_InvalidParameter) << "the device plays no DSD";
    EXPECT_EQ(driver.future(kAsioSetIoFormat, &format), ASE_InvalidParameter);
    format.formatType = kASIOPCMFormat;
    EXPECT_EQ(driver.future(kAsioCanDoIoFormat, &format), ASE_SUCCESS);
    EXPECT_EQ(driver.future(kAsioCanTimeInfo, nullptr), ASE_SUCCESS);
    EXPECT_EQ(driver.future(kAsioSetInputMonitor, nullptr), ASE_NotPresent);
    EXPECT_EQ(driver.future(0x7FFF, nullptr), ASE_InvalidParameter);

    // Buffers: a channel given twice, a channel beyond the count.
    ASIOCallbacks none{};
    ASIOBufferInfo twice[2] = {{ASIOTrue, 0, {}}, {ASIOTrue, 0, {}}};
    EXPECT_EQ(driver.createBuffers(twice, 2, 256, &none), ASE_InvalidParameter);
    ASIOBufferInfo beyond[1] = {{ASIOFalse, 99, {}}};
    EXPECT_EQ(driver.createBuffers(beyond, 1, 256, &none), ASE_InvalidParameter);
    EXPECT_EQ(driver.disposeBuffers(), ASE_NotPresent) << "nothing to dispose";
    EXPECT_EQ(driver.start(), ASE_NotPresent) << "no buffers";
}

// The simulated kernel runs on the wall clock inside the test process: on a loaded machine it
// loses transfers and restarts its stream, and each restart makes an input buffer jump. How
// often depends on the machine, so the count is printed; only a driver whose input never
// follows on from one buffer to the next fails.
void ExpectFewJumps(TestHost& host) {
    const unsigned switches = host.switches();
    const uint32_t jumps = host.inputJumps();
    printf("[ host     ] %u buffer switches, %u input buffers that did not follow the one before\n", switches,
           static_cast<unsigned>(jumps));
    EXPECT_LT(jumps + 1, switches) << "no input buffer followed on from the one before";
}

// Buffers of `size` frames on every channel, with the inputs checked against the device's signal.
void MakeCheckedBuffers(TestHost& host, long size) {
    long inputs = 0;
    long outputs = 0;
    ASSERT_EQ(host.driver()->getChannels(&inputs, &outputs), ASE_OK);
    ASSERT_EQ(host.createBuffers(inputs, outputs, size), ASE_OK);
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOTrue;
    ASSERT_EQ(host.driver()->getChannelInfo(&info), ASE_OK);
    host.checkInputs(CaptureResolution(kDuplexProfile), BytesOf(info.type));
}

size_t PlayedSoFar(const SimulatedMachine& machine) {
    uint32_t channels = 0;
    uint32_t containerBytes = 0;
    return machine.PlayedSamples(kDuplexInstance, &channels, &containerBytes).size();
}

// What the device played since `playedBefore` samples: the host's frame numbers on the channel
// the host gave them, in order. An underrun plays silence and the kernel then skips what would
// have played meanwhile, a kernel restart drops what was queued: frames may be missing, but
// nothing may come back, come twice or land on another channel.
void ExpectOutputPlayedInOrder(const SimulatedMachine& machine, TestHost& host, uint32_t hostBytes,
                               size_t playedBefore) {
    uint32_t channels = 0;
    uint32_t containerBytes = 0;
    const std::vector<int32_t> played = machine.PlayedSamples(kDuplexInstance, &channels, &containerBytes);
    ASSERT_GT(channels, 0u);
    ASSERT_GE(containerBytes, hostBytes);
    std::vector<int64_t> last(channels, 0);
    uint64_t rampFrames = 0;
    uint32_t wrongChannel = 0;
    uint32_t backwards = 0;
    uint32_t breaks = 0;
    uint32_t breaksAfterSilence = 0;
    for (size_t i = playedBefore; i < played.size(); ++i) {
        const uint32_t channel = uint32_t(i % channels);
        const int32_t sample = played[i] >> (8 * (containerBytes - hostBytes));
        if (sample == 0) continue;
        const int64_t frame = sample >> 4;
        if (uint32_t(sample & 15) != channel) {
            ++wrongChannel;
            continue;
        }
        if (frame <= last[channel]) ++backwards;
        if (last[channel] != 0 && frame != last[channel] + 1) {
            ++breaks;
            if (played[i - channels] == 0) ++breaksAfterSilence;
        }
        last[channel] = frame;
        if (channel == 0) ++rampFrames;
    }
    printf("[ device   ] %llu frames of the host's output played, %u breaks in their order (%u after silence)\n",
           static_cast<unsigned long long>(rampFrames), static_cast<unsigned>(breaks),
           static_cast<unsigned>(breaksAfterSilence));
    EXPECT_EQ(wrongChannel, 0u);
    EXPECT_EQ(backwards, 0u);
    // How much plays depends on the machine's timing (underruns on a loaded machine); that the
    // host's output reached the device does not.
    EXPECT_GE(rampFrames, uint64_t(host.bufferSize()));
}

struct StreamCase {
    const char* what;
    HostBehaviour behaviour;
    bool outputsFirst;
};

// Hosts differ in how they take the buffer switch; each of these streams full duplex, gets one
// buffer switch per buffer with the sample position one buffer further each time, and receives
// the device's signal on every input between kernel restarts.
TEST_F(AsioHostTest, StreamsFullDuplexForEveryKindOfHost) {
    HostBehaviour plain;
    HostBehaviour noTimeInfo;
    noTimeInfo.supportsTimeInfo = false;
    HostBehaviour nullTimeInfoCallback;
    nullTimeInfoCallback.timeInfoCallback = false;
    HostBehaviour outputReadyCaller;
    outputReadyCaller.callsOutputReady = true;
    HostBehaviour oldEngine;
    oldEngine.engineVersion = 1;
    HostBehaviour slowNowAndThen;
    slowNowAndThen.stallEvery = 17;
    slowNowAndThen.stallMs = 8;  // one and a half periods of 256 frames at 48 kHz
    const StreamCase cases[] = {
        {"time info supported", plain, false},
        {"time info not supported", noTimeInfo, false},
        {"null time-info callback", nullTimeInfoCallback, false},
        {"outputs before inputs", plain, true},
        {"output-ready caller", outputReadyCaller, false},
        {"engine version 1", oldEngine, false},
        {"a buffer switch longer than a period now and then", slowNowAndThen, false},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.what);
        TestHost host(c.behaviour);
        const size_t playedBefore = PlayedSoFar(m_machine);
        OpenAndStream(host, c.outputsFirst);
        ASSERT_TRUE(host.waitForSwitches(kSwitchesPerCase, kSwitchGuardMs));
        EXPECT_EQ(host.driver()->stop(), ASE_OK);
        const std::vector<test::SwitchRecord> records = host.records();
        ASSERT_GE(records.size(), kSwitchesPerCase);
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].samplePosition, double(host.bufferSize()) * double(i + 1)) << "switch " << i;
            EXPECT_EQ(records[i].half, long(i % 2)) << "switch " << i;
            EXPECT_EQ(records[i].timeInfo, c.behaviour.supportsTimeInfo && c.behaviour.timeInfoCallback);
            if (HasFailure()) break;
        }
        EXPECT_EQ(host.inputDiscontinuities(), 0u) << host.firstInputProblem();
        ExpectFewJumps(host);
        ASIOChannelInfo info{};
        info.channel = 0;
        info.isInput = ASIOFalse;
        ASSERT_EQ(host.driver()->getChannelInfo(&info), ASE_OK);
        ExpectOutputPlayedInOrder(m_machine, host, BytesOf(info.type), playedBefore);
        EXPECT_EQ(host.driver()->disposeBuffers(), ASE_OK);
        EXPECT_EQ(host.release(), 0u);
    }
}

TEST_F(AsioHostTest, BuffersAreMadeAgainWithMoreChannelsAfterDisposal) {
    TestHost host;
    Open(host);
    long inputs = 0;
    long outputs = 0;
    ASSERT_EQ(host.driver()->getChannels(&inputs, &outputs), ASE_OK);
    ASSERT_EQ(host.createBuffers(1, 1, 256), ASE_OK);
    EXPECT_EQ(host.driver()->disposeBuffers(), ASE_OK);
    ASSERT_EQ(host.createBuffers(inputs, outputs, 256), ASE_OK);
    for (size_t i = 0; i < host.infoCount(); ++i) {
        EXPECT_NE(host.infos()[i].buffers[0], nullptr);
        EXPECT_NE(host.infos()[i].buffers[1], nullptr);
        ASIOChannelInfo info{};
        info.channel = host.infos()[i].channelNum;
        info.isInput = host.infos()[i].isInput;
        ASSERT_EQ(host.driver()->getChannelInfo(&info), ASE_OK);
        EXPECT_EQ(info.isActive, ASIOTrue);
    }
    EXPECT_EQ(host.driver()->disposeBuffers(), ASE_OK);
}

TEST_F(AsioHostTest, StopFromInsideTheBufferSwitchAndFromAnotherThread) {
    {
        SCOPED_TRACE("inside the buffer switch");
        std::atomic<IASIO*> driver{nullptr};
        std::atomic<ASIOError> stopped{ASE_HWMalfunction};
        HostBehaviour stopper;
        stopper.afterSwitch = [&](unsigned number) {
            if (number == 20) stopped = driver.load()->stop();
        };
        TestHost host(stopper);
        OpenAndStream(host);
        driver = host.driver();
        ASSERT_TRUE(host.waitForSwitches(20, kSwitchGuardMs));
        // The thread ends on its own once the switch returns; no further switch reaches the host.
        Sleep(100);
        EXPECT_EQ(stopped.load(), ASE_OK);
        EXPECT_EQ(host.switches(), 20u);
        EXPECT_EQ(host.driver()->disposeBuffers(), ASE_OK);
        // And streaming starts again after that.
        ASSERT_EQ(host.createBuffers(1, 1, host.bufferSize()), ASE_OK);
        EXPECT_EQ(host.driver()->start(), ASE_OK);
        EXPECT_TRUE(host.waitForSwitches(40, kSwitchGuardMs));
        EXPECT_EQ(host.driver()->stop(), ASE_OK);
        EXPECT_EQ(host.driver()->disposeBuffers(), ASE_OK);
    }
    {
        SCOPED_TRACE("another thread");
        TestHost host;
        OpenAndStream(host);
        ASSERT_TRUE(host.waitForSwitches(10, kSwitchGuardMs));
        ASIOError stopped = ASE_HWMalfunction;
        std::thread other([&] { stopped = host.driver()->stop(); });
        other.join();
        EXPECT_EQ(stopped, ASE_OK);
        const unsigned after = host.switches();
        Sleep(100);
        EXPECT_EQ(host.switches(), after) << "no switch after stop returned";
        EXPECT_EQ(host.driver()->disposeBuffers(), ASE_OK);
    }
}

TEST_F(AsioHostTest, RateChangeFromThePanelWhileStreamingEndsInAResetRequest) {
    TestHost host;
    OpenAndStream(host);
    ASSERT_TRUE(host.waitForSwitches(10, kSwitchGuardMs));
    EXPECT_EQ(host.driver()->disposeBuffers(), ASE_NotPresent) << "not while running";
    // What the control panel does: write the setting, then signal the change.
    ASSERT_EQ(m_settings.writeSamplingRate(96000), kRegOk);
    const UniqueHandle changed(OpenEventW(EVENT_MODIFY_STATE, FALSE, kSettingsChangedEventName));
    ASSERT_TRUE(changed);
    SetEvent(changed.get());
    ASSERT_TRUE(host.waitForResetRequest(kSwitchGuardMs));
    EXPECT_EQ(host.resetRequests(), 1u);
    EXPECT_EQ(host.driver()->stop(), ASE_OK);
    EXPECT_EQ(host.driver()->start(), ASE_NotPresent) << "until the host disposed";
    EXPECT_EQ(host.driver()->disposeBuffers(), ASE_OK);
}

// The host's own rate change while streaming: the stream stops, the device and the kernel's rings
// move to the new rate, and the stream goes on with the host's buffers as they are, also when
// their size is not the preferred one (which every start tells the host with a reset request of
// reason 0).
TEST_F(AsioHostTest, AHostsRateChangeWhileStreamingGoesOnAtTheNewRateWithItsBuffers) {
    constexpr long kPreferredSize = 256;
    constexpr double kNewRate = 96000.0;
    for (const long size : {kPreferredSize, 2 * kPreferredSize}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(m_settings.writeSamplingRate(48000), kRegOk);  // a rate change is stored
        TestHost host;
        Open(host);
        ASSERT_NO_FATAL_FAILURE(MakeCheckedBuffers(host, size));
        ASSERT_EQ(host.driver()->start(), ASE_OK);
        ASSERT_TRUE(host.waitForSwitches(20, kSwitchGuardMs));

        ASSERT_EQ(host.driver()->setSampleRate(kNewRate), ASE_OK);
        ASIOSampleRate rate = 0;
        ASSERT_EQ(host.driver()->getSampleRate(&rate), ASE_OK);
        EXPECT_EQ(rate, kNewRate);
        EXPECT_EQ(m_machine.DeviceClockRate(kDuplexInstance), uint32_t(kNewRate)) << "the device's own clock";
        const unsigned restartedAt = host.switches();
        ASSERT_TRUE(host.waitForSwitches(restartedAt + 50, kSwitchGuardMs));
        EXPECT_EQ(host.driver()->stop(), ASE_OK);

        // One host buffer per switch, and the device's signal in every input buffer. The time
        // info carries the old rate up to the stop and the new one from the restart on, flagged
        // as changed in the restart's first switch only.
        const std::vector<test::SwitchRecord> records = host.records();
        const auto isNew = [&](const test::SwitchRecord& record) { return record.sampleRate == kNewRate; };
        const size_t restart = size_t(std::find_if(records.begin(), records.end(), isNew) - records.begin());
        ASSERT_LE(restart, size_t(restartedAt)) << "no switch at the new rate";
        ASSERT_GT(restart, 0u);
        size_t changedFlags = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            ASSERT_TRUE(records[i].timeInfo);
            EXPECT_EQ(records[i].sampleRate, i < restart ? 48000.0 : kNewRate) << "switch " << i;
            if (records[i].flags & kSampleRateChanged) {
                ++changedFlags;
                EXPECT_EQ(i, restart) << "the rate change is flagged where the new rate begins";
            }
            if (i > restart) {
                EXPECT_EQ(records[i].samplePosition - records[i - 1].samplePosition, double(size)) << "switch " << i;
            }
            if (HasFailure()) break;
        }
        EXPECT_EQ(changedFlags, 1u) << "the rate change is flagged in one switch";
        EXPECT_EQ(host.inputDiscontinuities(), 0u) << host.firstInputProblem();
        ExpectFewJumps(host);
        EXPECT_EQ(host.resetRequests(), size == kPreferredSize ? 0u : 2u);
        EXPECT_EQ(host.driver()->disposeBuffers(), ASE_OK);
        EXPECT_EQ(host.release(), 0u);
    }
}

// A host that changes the rate from inside its buffer switch: the stream restarts at the new
// rate on a new streaming thread, and the thread that called leaves once its switch returns, so
// that from the restart on every switch comes on the new thread, one buffer after the other.
TEST_F(AsioHostTest, ARateChangeFromInsideTheBufferSwitchLeavesOneStreamingThread) {
    constexpr double kNewRate = 96000.0;
    ASSERT_EQ(m_settings.writeSamplingRate(48000), kRegOk);
    std::atomic<IASIO*> driver{nullptr};
    std::atomic<ASIOError> changed{ASE_HWMalfunction};
    HostBehaviour changer;
    changer.afterSwitch = [&](unsigned number) {
        if (number == 20) changed = driver.load()->setSampleRate(kNewRate);
    };
    TestHost host(changer);
    OpenAndStream(host);
    driver = host.driver();
    ASSERT_TRUE(host.waitForSwitches(80, kSwitchGuardMs));
    EXPECT_EQ(changed.load(), ASE_OK);
    EXPECT_EQ(host.driver()->stop(), ASE_OK);
    const unsigned stoppedAt = host.switches();
    Sleep(100);
    EXPECT_EQ(host.switches(), stoppedAt) << "a switch after stop returned";

    const std::vector<test::SwitchRecord> records = host.records();
    ASSERT_GT(records.size(), 20u);
    const DWORD before = records[19].thread;
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(records[i].thread, before) << "switch " << i;
    ASSERT_NE(records[20].thread, before) << "the restart kept the old thread";
    for (size_t i = 21; i < records.size(); ++i) {
        EXPECT_EQ(records[i].thread, records[20].thread) << "switch " << i << " came on another thread";
        EXPECT_EQ(records[i].samplePosition - records[i - 1].samplePosition, double(host.bufferSize())) << "switch " << i;
        if (HasFailure()) break;
    }
    EXPECT_EQ(records[20].sampleRate, kNewRate);
    EXPECT_EQ(host.driver()->disposeBuffers(), ASE_OK);
    EXPECT_EQ(host.release(), 0u);
}

// Hosts set the I/O format through future at any time, many of them to PCM when it already is.
// With the host's buffers made, the buffer switch goes on moving the host's buffer size, here
// twice the preferred one, whether the format is set before the start or while streaming.
TEST_F(AsioHostTest, SettingTheFormatKeepsTheSizeTheHostsBuffersWereMadeWith) {
    TestHost host;
    Open(host);
    long minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(host.driver()->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    const long size = 2 * preferred;  // hosts may make buffers of another size than the preferred one
    ASSERT_NO_FATAL_FAILURE(MakeCheckedBuffers(host, size));
    ASIOIoFormat pcm{};
    pcm.formatType = kASIOPCMFormat;
    ASSERT_EQ(host.driver()->future(kAsioSetIoFormat, &pcm), ASE_SUCCESS);
    ASSERT_EQ(host.driver()->start(), ASE_OK);
    ASSERT_TRUE(host.waitForSwitches(20, kSwitchGuardMs));
    ASSERT_EQ(host.driver()->future(kAsioSetIoFormat, &pcm), ASE_SUCCESS);
    const unsigned setAt = host.switches();
    ASSERT_TRUE(host.waitForSwitches(setAt + 20, kSwitchGuardMs));
    EXPECT_EQ(host.driver()->stop(), ASE_OK);

    const std::vector<test::SwitchRecord> records = host.records();
    for (size_t i = 1; i < records.size(); ++i) {
        EXPECT_EQ(records[i].samplePosition - records[i - 1].samplePosition, double(size)) << "switch " << i;
        if (HasFailure()) break;
    }
    EXPECT_EQ(host.inputDiscontinuities(), 0u) << host.firstInputProblem();
    ExpectFewJumps(host);
    EXPECT_EQ(host.driver()->disposeBuffers(), ASE_OK);
    EXPECT_EQ(host.release(), 0u);
}

TEST_F(AsioHostTest, SystemSuspendPausesStreamingAndResumeRestartsIt) {
    TestHost host;
    OpenAndStream(host);
    ASSERT_TRUE(host.waitForSwitches(10, kSwitchGuardMs));
    const HWND window = FindWindowW(L"BRK7ASIO", nullptr);
    ASSERT_NE(window, nullptr);
    // Suspended, the host goes on getting switches from the hidden window's timer; the device is
    // still waking after the resume for a few polls.
    device_io::simulated::SetDevicesPoweredOn(false);
    SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    const unsigned suspendedAt = host.switches();
    EXPECT_TRUE(host.waitForSwitches(suspendedAt + 10, kSwitchGuardMs)) << "timer-driven switches";
    SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    Sleep(250);
    device_io::simulated::SetDevicesPoweredOn(true);
    const unsigned resumedAt = host.switches();
    ASSERT_TRUE(host.waitForSwitches(resumedAt + 50, kSwitchGuardMs));
    EXPECT_EQ(host.resetRequests(), 0u);
    EXPECT_EQ(host.inputDiscontinuities(), 0u) << host.firstInputProblem();
    // The sample position went on counting through the pause.
    const std::vector<test::SwitchRecord> records = host.records();
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].samplePosition, double(host.bufferSize()) * double(i + 1)) << "switch " << i;
        if (HasFailure()) break;
    }
    EXPECT_EQ(host.driver()->stop(), ASE_OK);
    EXPECT_EQ(host.driver()->disposeBuffers(), ASE_OK);
}

// An output-only DAC that plays DSD: the host switches the format through future, rates and sizes
// are then in DSD units (bit rates, 32 bits per device word), and the output ring paces the host.
TEST_F(AsioHostTest, AnOutputOnlyDsdDacStreamsInDsdFormat) {
    const std::string dsdInstance = "USB\\VID_1234&PID_0003&MI_00\\7&33&0&0000";
    ASSERT_EQ(m_machine.RemoveDriverDevice(kDuplexInstance), 0);
    ASSERT_EQ(m_machine.StartDriverDevice("hs-dsd-dac-2.0", u"D-1", dsdInstance), 0);
    TestHost host;
    Open(host);
    IASIO& driver = *host.driver();
    long inputs = -1;
    long outputs = 0;
    ASSERT_EQ(driver.getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 0);
    ASSERT_GT(outputs, 0);

    ASIOIoFormat format{};
    format.formatType = kASIODSDFormat;
    ASSERT_EQ(driver.future(kAsioCanDoIoFormat, &format), ASE_SUCCESS);
    ASSERT_EQ(driver.future(kAsioSetIoFormat, &format), ASE_SUCCESS);
    ASIOIoFormat current{};
    ASSERT_EQ(driver.future(kAsioGetIoFormat, &current), ASE_SUCCESS);
    EXPECT_EQ(current.formatType, kASIODSDFormat);
    EXPECT_EQ(driver.canSampleRate(44100.0), ASE_NoClock) << "not a DSD rate";
    EXPECT_EQ(driver.canSampleRate(2822400.0), ASE_OK) << "88200 words per second";
    ASSERT_EQ(driver.setSampleRate(2822400.0), ASE_OK);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver.getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 2822400.0);
    long minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(driver.getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, 8192) << "256 device words of 32 bits";
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOFalse;
    ASSERT_EQ(driver.getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, ASIOSTDSDInt8MSB1);

    EXPECT_EQ(host.createBuffers(0, outputs, 8200), ASE_InvalidParameter) << "not whole device words";
    ASSERT_EQ(host.createBuffers(0, outputs, preferred), ASE_OK);
    // DSD silence in both halves until the host writes.
    const BYTE* half = static_cast<const BYTE*>(host.infos()[0].buffers[1]);
    EXPECT_EQ(half[0], 0x96);
    EXPECT_EQ(half[preferred / 8 - 1], 0x96);
    ASSERT_EQ(driver.start(), ASE_OK);
    ASSERT_TRUE(host.waitForSwitches(50, kSwitchGuardMs));
    EXPECT_EQ(driver.stop(), ASE_OK);
    const std::vector<test::SwitchRecord> records = host.records();
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].samplePosition, double(preferred) * double(i + 1)) << "switch " << i;
        if (HasFailure()) break;
    }
    EXPECT_EQ(driver.disposeBuffers(), ASE_OK);
}

}  // namespace
}  // namespace brk7
