// An ASIO host for the tests: it creates the driver through COM, answers the driver's messages
// and runs a buffer switch the way hosts do, with the behaviours in which hosts differ chosen per
// test. Its callbacks are plain functions, as the interface has them, so one host is active at a
// time.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "asio_interface.h"
#include "stream_signal.h"

namespace brk7::test {

struct HostBehaviour {
    long engineVersion = 2;
    bool supportsTimeInfo = true;
    bool timeInfoCallback = true;  // false: the bufferSwitchTimeInfo pointer is null
    bool callsOutputReady = false;
    // Every Nth buffer switch sleeps `stallMs` (0: never).
    unsigned stallEvery = 0;
    DWORD stallMs = 0;
    // Called at the end of every buffer switch with the switch's number (from 1).
    std::function<void(unsigned)> afterSwitch;
    // Called inside every reset request, on the thread that sends it, with the request's number
    // (from 1), before waitForResetRequest sees it.
    std::function<void(unsigned)> onResetRequest;
};

struct SwitchRecord {
    LONGLONG qpc;            // performance counter at entry
    double samplePosition;   // what the host saw: the time info or getSamplePosition
    long half;
    bool timeInfo;           // came through bufferSwitchTimeInfo
    double sampleRate;       // the time info's (0 without time info)
    unsigned long flags;     // the time info's flags
    DWORD thread;            // the thread the switch came on
};

// The driver's class object registered in this process (with COM initialised for the thread), so
// that hosts reach it through COM as they reach a registered server.
class RegisteredDriverClass {
public:
    RegisteredDriverClass();
    ~RegisteredDriverClass();
    RegisteredDriverClass(const RegisteredDriverClass&) = delete;
    RegisteredDriverClass& operator=(const RegisteredDriverClass&) = delete;

    bool registered() const { return m_cookie != 0; }

private:
    IClassFactory* m_factory = nullptr;
    DWORD m_cookie = 0;
};

// What the host plays on output channel `channel` in frame `frame` (from 1), in a container of
// `bytes` bytes: the frame number and channel, never 0 (silence), never negative.
int32_t OutputSample(uint64_t frame, uint32_t channel, uint32_t bytes);

class TestHost {
public:
    explicit TestHost(HostBehaviour behaviour = {});
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // CoCreateInstance of the driver class; false when it fails.
    bool create();
    IASIO* driver() { return m_driver; }
    // Releases the driver; the count it returned.
    ULONG release();

    // Buffers for `inputs` input and `outputs` output channels from channel 0, in the given
    // order; the result of createBuffers.
    ASIOError createBuffers(long inputs, long outputs, long size, bool outputsFirst = false);
    ASIOBufferInfo* infos() { return m_infos.data(); }
    size_t infoCount() const { return m_infos.size(); }

    // init, then full duplex on every channel at the preferred size with the inputs checked for the
    // device's signal, and start. ASE_OK, or the first failing call's result (init's failure as
    // ASE_NotPresent).
    ASIOError startFullDuplex(uint32_t bitResolution, bool outputsFirst = false);

    // Checks every activated input channel for the device's test signal in each switch, and from
    // then on writes OutputSample() to every activated output channel.
    void checkInputs(uint32_t bitResolution, uint32_t bytesPerSample);
    // Waits until `count` switches happened (false after the hang guard).
    bool waitForSwitches(unsigned count, DWORD timeoutMs);
    bool waitForResetRequest(DWORD timeoutMs);

    unsigned switches() const { return m_switchCount.load(); }
    unsigned resetRequests() const { return m_resetRequests.load(); }
    std::vector<SwitchRecord> records();
    // Frames within a buffer that did not follow the frame before.
    uint32_t inputDiscontinuities();
    std::string firstInputProblem();
    // Buffers that did not follow the one before (a restarted stream, or no new input).
    uint32_t inputJumps();

    long bufferSize() const { return m_bufferSize; }

private:
    static void BufferSwitch(long half, ASIOBool directProcess);
    static ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, long half, ASIOBool directProcess);
    static void SampleRateDidChange(ASIOSampleRate rate);
    static long AsioMessage(long selector, long value, void* message, double* opt);
    void onSwitch(long half, const ASIOTime* time);

    HostBehaviour m_behaviour;
    IASIO* m_driver = nullptr;
    ASIOCallbacks m_callbacks{};
    std::vector<ASIOBufferInfo> m_infos;
    long m_bufferSize = 0;
    std::atomic<unsigned> m_switchCount{0};
    std::atomic<unsigned> m_resetRequests{0};
    HANDLE m_switched = nullptr;  // auto reset, set after every switch
    HANDLE m_resetRequested = nullptr;  // manual reset
    std::mutex m_lock;  // guards what follows
    std::vector<SwitchRecord> m_records;
    std::vector<CaptureContinuity> m_inputChecks;
    uint32_t m_bytesPerSample = 0;
    uint64_t m_outputFrame = 1;  // the frame number the next output buffer starts with
};

}  // namespace brk7::test
