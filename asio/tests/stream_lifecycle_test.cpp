// Starting, stopping, suspending and resuming a stream when something fails at that moment: a
// stop that meets the streaming thread just as the stream broke, a device that does not come back
// after a system resume, a device that refuses to start. The host drives the driver through COM;
// the kernel driver on the kernel simulation answers.
//
// Where two threads must meet at one point, the driver's test points hold one of them until the
// other got there, so that no interleaving is left to the machine's timing.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>

#include "asio_host_fixture.h"
#include "devaccess/device_list.h"
#include "stream_test_points.h"
#include "thread_termination_counter.h"

namespace brk7 {
namespace {

using device_io::simulated::PowerStateQueries;
using device_io::simulated::SetDevicesPoweredOn;
using test::AsioHostTest;
using test::HostBehaviour;
using test::kDuplexInstance;
using test::kHangGuardMs;
using test::kSwitchGuardMs;
using test::TestHost;
using test::ThreadTerminationCounter;

constexpr char kOutputOnlyProfile[] = "hs-async-dac-2.0";
const std::string kOutputOnlyInstance = "USB\\VID_1234&PID_0003&MI_00\\7&33&0&0000";
constexpr double kNewRate = 96000.0;
// Ten polls 100 ms apart after a resume; the wait for more covers as many again.
constexpr unsigned long kResumePolls = 10;
constexpr DWORD kMorePollsWaitMs = 1000;

// The entry of a started device, for requests of the test's own beside the driver's.
DEVICE_ENTRY EntryOf(const std::string& instanceId) {
    CDeviceList list;
    list.enumerate();
    const std::wstring id(instanceId.begin(), instanceId.end());
    const DEVICE_ENTRY* entry = list.at(list.findByInstanceId(id.c_str()));
    return entry != nullptr ? *entry : DEVICE_ENTRY{};
}

// Holds the streaming thread until a stop waits for it: the stop then holds m_streamLock, and in a
// rate change the driver mutex, while the thread goes on to decide what to do. The thread is held
// once: where its stream fails (from holdAtFailure() on), or where it calls holdHere() (inside the
// host's buffer switch). Made before the host and gone after it, so that no thread of the driver
// still runs into the hook.
class StreamThreadHolder {
public:
    StreamThreadHolder()
        : m_held(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_release(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        s_active = this;
        SetStreamTestHook(&Hook);
    }
    ~StreamThreadHolder() {
        SetStreamTestHook(nullptr);
        SetEvent(m_release.get());
        s_active = nullptr;
    }
    StreamThreadHolder(const StreamThreadHolder&) = delete;
    StreamThreadHolder& operator=(const StreamThreadHolder&) = delete;

    void holdAtFailure() { m_atFailure = true; }
    void holdHere() {
        if (m_holding.exchange(true)) return;
        HANDLE thread = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        m_thread.reset(thread);
        SetEvent(m_held.get());
        WaitForSingleObject(m_release.get(), kHangGuardMs);
    }
    bool waitUntilHeld() { return WaitForSingleObject(m_held.get(), kHangGuardMs) == WAIT_OBJECT_0; }
    // The thread that was held; null before.
    HANDLE thread() const { return m_thread.get(); }

private:
    static void Hook(StreamTestPoint point) {
        StreamThreadHolder* const self = s_active.load();
        if (self == nullptr) return;
        if (point == StreamTestPoint::kStopWaitsForThread) {
            SetEvent(self->m_release.get());
        } else if (self->m_atFailure) {
            self->holdHere();
        }
    }

    static inline std::atomic<StreamThreadHolder*> s_active{nullptr};
    UniqueHandle m_held;
    UniqueHandle m_release;
    UniqueHandle m_thread;
    std::atomic<bool> m_atFailure{false};
    std::atomic<bool> m_holding{false};
};

// A host that answers a reset request with a stop from inside the request: the stop's result,
// once it returned.
struct StopInResetRequest {
    UniqueHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<ASIOError> result{ASE_HWMalfunction};
};

enum class RateChange {
    kHostSetsRate,            // the host's setSampleRate while running
    kPanelSetsRateHostStops,  // the panel's setting; the host stops inside the reset request
};

enum class Failure {
    kCaptureRestarted,  // the kernel restarts capture; the thread is held where it sees that
    kStopWhilePriming,  // output only: the stop comes while the first buffers are written ahead
};

struct FailingStreamCase {
    const char* what;
    bool outputOnly;  // else full duplex
    Failure failure;
    RateChange change;
    unsigned resetRequests;
};

// A rate change stops the stream while holding the driver mutex. When the streaming thread gives
// up on its stream at that moment, it finds the stop under way: it leaves by itself, asks the
// host for nothing (the stopper ends the stream; the panel's change asks for its own reset), and
// the stop returns without waiting out the thread and terminating it.
TEST_F(AsioHostTest, AStopThatMeetsAFailingStreamLetsTheThreadEndByItself) {
    const FailingStreamCase cases[] = {
        {"capture restarted as the host changes the rate", false, Failure::kCaptureRestarted,
         RateChange::kHostSetsRate, 0},
        {"capture restarted as the panel changes the rate", false, Failure::kCaptureRestarted,
         RateChange::kPanelSetsRateHostStops, 1},
        {"output only, the host changes the rate while the first buffers are written ahead", true,
         Failure::kStopWhilePriming, RateChange::kHostSetsRate, 0},
    };
    for (const FailingStreamCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string instance = c.outputOnly ? kOutputOnlyInstance : kDuplexInstance;
        if (c.outputOnly) {
            ASSERT_EQ(m_machine.RemoveDriverDevice(kDuplexInstance), 0);
            ASSERT_EQ(m_machine.StartDriverDevice(kOutputOnlyProfile, u"D-1", instance), 0);
        }
        ASSERT_EQ(m_settings.writeSamplingRate(48000), kRegOk);
        const DEVICE_ENTRY entry = EntryOf(instance);
        ASSERT_NE(entry.controlPath[0], 0);
        const ThreadTerminationCounter terminations;
        StreamThreadHolder holder;
        StopInResetRequest stopInReset;
        HostBehaviour behaviour;
        std::atomic<IASIO*> driver{nullptr};
        if (c.failure == Failure::kStopWhilePriming) {
            behaviour.afterSwitch = [&](unsigned number) {
                if (number == 1) holder.holdHere();
            };
        }
        if (c.change == RateChange::kPanelSetsRateHostStops) {
            behaviour.onResetRequest = [&](unsigned number) {
                if (number != 1) return;
                stopInReset.result = driver.load()->stop();
                SetEvent(stopInReset.done.get());
            };
        }
        TestHost host(behaviour);
        ASSERT_TRUE(host.create());
        driver = host.driver();
        ASSERT_EQ(host.driver()->init(nullptr), ASIOTrue) << ErrorMessage(host);
        ASSERT_EQ(host.driver()->canSampleRate(kNewRate), ASE_OK);
        long inputs = 0;
        long outputs = 0;
        ASSERT_EQ(host.driver()->getChannels(&inputs, &outputs), ASE_OK);
        ASSERT_EQ(host.createBuffers(inputs, outputs, 256), ASE_OK);
        ASSERT_EQ(host.driver()->start(), ASE_OK);
        if (c.failure == Failure::kCaptureRestarted) {
            // The kernel loses a transfer and restarts its stream; the streaming thread sees the
            // ring's reset flag and is held there.
            ASSERT_TRUE(host.waitForSwitches(10, kSwitchGuardMs));
            holder.holdAtFailure();
            entry.injectCaptureError();
        }
        ASSERT_TRUE(holder.waitUntilHeld());
        ASSERT_NE(holder.thread(), nullptr);

        // The rate changes; its stop lets the held thread go once it waits for it.
        if (c.change == RateChange::kHostSetsRate) {
            EXPECT_EQ(host.driver()->setSampleRate(kNewRate), ASE_OK);
        } else {
            ASSERT_EQ(m_settings.writeSamplingRate(DWORD(kNewRate)), kRegOk);
            const UniqueHandle changed(OpenEventW(EVENT_MODIFY_STATE, FALSE, kSettingsChangedEventName));
            ASSERT_TRUE(changed);
            SetEvent(changed.get());
            ASSERT_EQ(WaitForSingleObject(stopInReset.done.get(), kHangGuardMs), WAIT_OBJECT_0);
            EXPECT_EQ(stopInReset.result.load(), ASE_OK);
        }
        ASSERT_EQ(WaitForSingleObject(holder.thread(), kHangGuardMs), WAIT_OBJECT_0);
        DWORD exitCode = STILL_ACTIVE;
        ASSERT_TRUE(GetExitCodeThread(holder.thread(), &exitCode));
        EXPECT_EQ(exitCode, 0u) << "the thread left for the stop, as a stopped thread does";
        EXPECT_EQ(terminations.count(), 0u) << "no thread was terminated";
        EXPECT_EQ(host.resetRequests(), c.resetRequests);

        if (c.change == RateChange::kHostSetsRate) {
            // The stream goes on at the new rate.
            const unsigned restartedAt = host.switches();
            EXPECT_TRUE(host.waitForSwitches(restartedAt + 20, kSwitchGuardMs));
            EXPECT_EQ(m_machine.DeviceClockRate(instance), uint32_t(kNewRate)) << "the device's own clock";
            EXPECT_EQ(host.driver()->stop(), ASE_OK);
        }
        EXPECT_EQ(host.driver()->disposeBuffers(), ASE_OK);
        EXPECT_EQ(host.release(), 0u);
    }
}

// After a system resume the driver polls the device every 100 ms. A device that never answers as
// powered on is given ten polls; then the host is asked for a reset, once, and nothing goes on:
// no more polls, no more buffer switches from the suspended tick.
TEST_F(AsioHostTest, AResumeThatNeverFindsTheDeviceAsksTheHostForAResetAndLeavesNothingRunning) {
    TestHost host;
    OpenAndStream(host);
    ASSERT_TRUE(host.waitForSwitches(10, kSwitchGuardMs));
    const HWND window = FindWindowW(L"BRK7ASIO", nullptr);
    ASSERT_NE(window, nullptr);
    SetDevicesPoweredOn(false);
    SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    const unsigned suspendedAt = host.switches();
    ASSERT_TRUE(host.waitForSwitches(suspendedAt + 5, kSwitchGuardMs)) << "timer-driven switches";

    const unsigned long queriesBefore = PowerStateQueries();
    SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    ASSERT_TRUE(host.waitForResetRequest(kHangGuardMs));
    const unsigned long polls = PowerStateQueries() - queriesBefore;
    const unsigned switchesAtReset = host.switches();
    EXPECT_EQ(polls, kResumePolls);

    // Whatever was still timed would have fired several times over by now.
    Sleep(kMorePollsWaitMs);
    EXPECT_EQ(PowerStateQueries() - queriesBefore, polls) << "polls after the reset request";
    EXPECT_EQ(host.switches(), switchesAtReset) << "buffer switches after the reset request";
    EXPECT_EQ(host.resetRequests(), 1u);

    // The host answers the request once the device is back: stop, dispose, and streaming starts
    // again from new buffers.
    SetDevicesPoweredOn(true);
    EXPECT_EQ(host.driver()->stop(), ASE_OK);
    EXPECT_EQ(host.driver()->disposeBuffers(), ASE_OK);
    ASSERT_EQ(host.createBuffers(1, 1, host.bufferSize()), ASE_OK);
    ASSERT_EQ(host.driver()->start(), ASE_OK);
    const unsigned restartedAt = host.switches();
    EXPECT_TRUE(host.waitForSwitches(restartedAt + 20, kSwitchGuardMs));
    EXPECT_EQ(host.driver()->stop(), ASE_OK);
    EXPECT_EQ(host.driver()->disposeBuffers(), ASE_OK);
}

// The device refuses to start (another program moved its clock since the host made its buffers):
// the host hears of a hardware fault, no streaming thread was made to be terminated, and once the
// clock is back a start streams.
TEST_F(AsioHostTest, AStartTheDeviceRefusesLeavesNoThreadAndALaterStartStreams) {
    TestHost host;
    Open(host);
    long inputs = 0;
    long outputs = 0;
    ASSERT_EQ(host.driver()->getChannels(&inputs, &outputs), ASE_OK);
    ASSERT_EQ(host.createBuffers(inputs, outputs, 256), ASE_OK);
    const DEVICE_ENTRY entry = EntryOf(kDuplexInstance);
    ASSERT_TRUE(entry.writeSampleRate(DWORD(kNewRate)));

    const ThreadTerminationCounter terminations;
    EXPECT_EQ(host.driver()->start(), ASE_HWMalfunction);
    EXPECT_EQ(terminations.count(), 0u) << "no thread was terminated";
    EXPECT_EQ(host.switches(), 0u);
    EXPECT_EQ(host.resetRequests(), 0u);

    ASSERT_TRUE(entry.writeSampleRate(48000));
    ASSERT_EQ(host.driver()->start(), ASE_OK);
    EXPECT_TRUE(host.waitForSwitches(20, kSwitchGuardMs));
    EXPECT_EQ(host.driver()->stop(), ASE_OK);
    EXPECT_EQ(terminations.count(), 0u);
    EXPECT_EQ(host.driver()->disposeBuffers(), ASE_OK);
}

}  // namespace
}  // namespace brk7
