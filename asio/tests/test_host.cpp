/*
 * A test ASIO host: it creates the driver through COM, makes buffers, starts streams and records
 * every buffer switch. The driver calls plain functions, so they reach the host through the
 * process-wide g_activeHost, set by the constructor and cleared by the destructor; only the last
 * host made receives callbacks. onSwitch runs on the driver's thread: it stamps the switch, checks
 * each input buffer with its own CaptureContinuity, fills the outputs with OutputSample's pattern
 * and wakes waiters, while m_lock guards the records and checkers that test threads read.
 * RegisteredDriverClass registers the driver's class factory in-process so that CoCreateInstance
 * finds it.
 */
#include "test_host.h"

#include <objbase.h>

#include "class_factory.h"
#include "driver_identity.h"

namespace brk7::test {
namespace {

std::atomic<TestHost*> g_activeHost{nullptr};

// Any type other than 16- or 24-bit LSB is taken as 4 bytes.
uint32_t BytesOf(ASIOSampleType type) { return type == ASIOSTInt16LSB ? 2 : type == ASIOSTInt24LSB ? 3 : 4; }

}  // namespace

int32_t OutputSample(uint64_t frame, uint32_t channel, uint32_t bytes) {
    // The mask keeps the sample positive and within the container: 2 bytes give 0x7FFF, 3 give
    // 0x7FFFFF. Frame 3 on channel 1 plays (3 << 4) | 1 = 49; channels 16 apart share the low
    // bits, and the mask drops high frame bits.
    const uint32_t mask = bytes >= 4 ? 0x7FFFFFFFu : (1u << (8 * bytes - 1)) - 1;
    return int32_t(uint32_t((frame << 4) | (channel & 15)) & mask);
}

RegisteredDriverClass::RegisteredDriverClass() {
    // Without COM no factory is made, and the destructor then neither revokes nor uninitializes.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return;
    m_factory = new CClassFactory(*FindClass(CLSID_Brk7AsioDriver));
    m_factory->AddRef();
    // A cookie of 0 marks the class as not registered, so the destructor skips the revoke.
    if (CoRegisterClassObject(CLSID_Brk7AsioDriver, m_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie) !=
        S_OK)
        m_cookie = 0;
}

RegisteredDriverClass::~RegisteredDriverClass() {
    if (m_cookie != 0) CoRevokeClassObject(m_cookie);
    if (m_factory != nullptr) {
        m_factory->Release();
        // Paired with the CoInitializeEx above, which succeeded whenever a factory exists.
        CoUninitialize();
    }
}

TestHost::TestHost(HostBehaviour behaviour) : m_behaviour(std::move(behaviour)) {
    // Auto-reset: each switch wakes a waiter, which then rechecks the count. The reset event is
    // manual-reset, so it stays set for a wait that starts later.
    m_switched = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_resetRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_callbacks.bufferSwitch = &TestHost::BufferSwitch;
    m_callbacks.sampleRateDidChange = &TestHost::SampleRateDidChange;
    m_callbacks.asioMessage = &TestHost::AsioMessage;
    // The driver sees no time-info callback unless the behaviour asks for one.
    m_callbacks.bufferSwitchTimeInfo = m_behaviour.timeInfoCallback ? &TestHost::BufferSwitchTimeInfo : nullptr;
    g_activeHost = this;
}

TestHost::~TestHost() {
    if (m_driver != nullptr) release();
    g_activeHost = nullptr;
    CloseHandle(m_switched);
    CloseHandle(m_resetRequested);
}

bool TestHost::create() {
    return CoCreateInstance(CLSID_Brk7AsioDriver, nullptr, CLSCTX_INPROC_SERVER, CLSID_Brk7AsioDriver,
                            reinterpret_cast<void**>(&m_driver)) == S_OK;
}

ULONG TestHost::release() {
    // Requires a driver; the count left is what tests compare against 0 to see that the driver was
    // freed.
    const ULONG left = m_driver->Release();
    m_driver = nullptr;
    return left;
}

ASIOError TestHost::createBuffers(long inputs, long outputs, long size, bool outputsFirst) {
    m_infos.clear();
    const auto add = [this](bool input, long count) {
        // Channel numbers start at 0 for each direction. m_infos must outlive the buffers, since
        // the driver writes the buffer pointers into it and onSwitch reads them.
        for (long channel = 0; channel < count; ++channel) m_infos.push_back({input ? ASIOTrue : ASIOFalse, channel, {}});
    };
    if (outputsFirst) {
        add(false, outputs);
        add(true, inputs);
    } else {
        add(true, inputs);
        add(false, outputs);
    }
    m_bufferSize = size;
    return m_driver->createBuffers(m_infos.data(), long(m_infos.size()), size, &m_callbacks);
}

ASIOError TestHost::startFullDuplex(uint32_t bitResolution, bool outputsFirst) {
    if (m_driver->init(nullptr) != ASIOTrue) return ASE_NotPresent;
    long inputs = 0;
    long outputs = 0;
    ASIOError result = m_driver->getChannels(&inputs, &outputs);
    if (result != ASE_OK) return result;
    long minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    result = m_driver->getBufferSize(&minimum, &maximum, &preferred, &granularity);
    if (result != ASE_OK) return result;
    // The driver's preferred size is used, so the stream runs at the buffer size the settings
    // choose.
    result = createBuffers(inputs, outputs, preferred, outputsFirst);
    if (result != ASE_OK) return result;
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOTrue;
    result = m_driver->getChannelInfo(&info);
    if (result != ASE_OK) return result;
    // The width of input channel 0 is used for every channel, outputs included. The checkers are
    // made before start so that they exist at the first switch.
    checkInputs(bitResolution, BytesOf(info.type));
    return m_driver->start();
}

void TestHost::checkInputs(uint32_t bitResolution, uint32_t bytesPerSample) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_inputChecks.clear();
    for (const ASIOBufferInfo& info : m_infos) {
        // One checker per channel: each follows its own channel's frame numbers.
        if (info.isInput != ASIOFalse) m_inputChecks.emplace_back(1, bitResolution, bytesPerSample);
    }
    // A nonzero width also turns on output writing in onSwitch; hosts that only call createBuffers
    // leave outputs untouched.
    m_bytesPerSample = bytesPerSample;
}

uint32_t TestHost::inputJumps() {
    std::lock_guard<std::mutex> guard(m_lock);
    uint32_t count = 0;
    for (const CaptureContinuity& check : m_inputChecks) count += check.Jumps();
    return count;
}

bool TestHost::waitForSwitches(unsigned count, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    // The loop guards against wakes that arrive before the count is reached; each wait gets only
    // the time left until the deadline, and false means the deadline passed first.
    while (m_switchCount.load() < count) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        WaitForSingleObject(m_switched, DWORD(deadline - now));
    }
    return true;
}

bool TestHost::waitForResetRequest(DWORD timeoutMs) {
    return WaitForSingleObject(m_resetRequested, timeoutMs) == WAIT_OBJECT_0;
}

std::vector<SwitchRecord> TestHost::records() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_records;
}

uint32_t TestHost::inputDiscontinuities() {
    std::lock_guard<std::mutex> guard(m_lock);
    uint32_t count = 0;
    for (const CaptureContinuity& check : m_inputChecks) count += check.Discontinuities();
    return count;
}

std::string TestHost::firstInputProblem() {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const CaptureContinuity& check : m_inputChecks) {
        if (check.Discontinuities() != 0) return check.FirstProblem();
    }
    return {};
}

void TestHost::onSwitch(long half, const ASIOTime* time) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    SwitchRecord record{now.QuadPart, 0, half, time != nullptr, 0, 0, GetCurrentThreadId()};
    if (time != nullptr) {
        record.samplePosition =
            double(time->timeInfo.samplePosition.hi) * 4294967296.0 + double(time->timeInfo.samplePosition.lo);
        record.sampleRate = time->timeInfo.sampleRate;
        record.flags = time->timeInfo.flags;
    } else {
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        // Without time info the position is asked for; it stays 0 if the driver refuses.
        if (m_driver != nullptr && m_driver->getSamplePosition(&position, &stamp) == ASE_OK)
            record.samplePosition = double(position.hi) * 4294967296.0 + double(position.lo);
    }
    // The new count is published only once the buffers are handled, so a waiter that sees it knows
    // the switch's work is done.
    const unsigned number = m_switchCount.load() + 1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_records.push_back(record);
        size_t input = 0;
        for (const ASIOBufferInfo& info : m_infos) {
            // Inputs pair with checkers in the order checkInputs built them, which follows m_infos
            // too.
            if (info.isInput == ASIOFalse || input >= m_inputChecks.size()) continue;
            m_inputChecks[input++].CheckBuffer(uint32_t(info.channelNum),
                                               static_cast<const uint8_t*>(info.buffers[half]), uint32_t(m_bufferSize));
        }
    }
    // The host's processing: every output channel plays its frame numbers.
    if (m_bytesPerSample != 0) {
        for (const ASIOBufferInfo& info : m_infos) {
            if (info.isInput != ASIOFalse || info.buffers[half] == nullptr) continue;
            BYTE* data = static_cast<BYTE*>(info.buffers[half]);
            for (long i = 0; i < m_bufferSize; ++i) {
                // Every channel plays the same frame numbers: m_outputFrame advances once per
                // switch, not per channel, and memcpy copies the low bytes of the little-endian
                // value.
                const int32_t sample = OutputSample(m_outputFrame + uint64_t(i), uint32_t(info.channelNum), m_bytesPerSample);
                memcpy(data + size_t(i) * m_bytesPerSample, &sample, m_bytesPerSample);
            }
        }
        m_outputFrame += uint64_t(m_bufferSize);
    }
    if (m_behaviour.callsOutputReady && m_driver != nullptr) m_driver->outputReady();
    // With stallEvery 3, switches 3, 6 and 9 each sleep stallMs, delaying the return to the
    // driver.
    if (m_behaviour.stallEvery != 0 && number % m_behaviour.stallEvery == 0) Sleep(m_behaviour.stallMs);
    m_switchCount = number;
    SetEvent(m_switched);
    // Runs after the count and event, so a hook that blocks here leaves the switch already visible
    // to waiters.
    if (m_behaviour.afterSwitch) m_behaviour.afterSwitch(number);
}

void TestHost::BufferSwitch(long half, ASIOBool) {
    if (TestHost* host = g_activeHost.load()) host->onSwitch(half, nullptr);
}

ASIOTime* TestHost::BufferSwitchTimeInfo(ASIOTime* time, long half, ASIOBool) {
    if (TestHost* host = g_activeHost.load()) host->onSwitch(half, time);
    return time;
}

void TestHost::SampleRateDidChange(ASIOSampleRate) {}

long TestHost::AsioMessage(long selector, long, void*, double*) {
    TestHost* host = g_activeHost.load();
    if (host == nullptr) return 0;
    switch (selector) {
        // Reports every selector as supported; the cases below decide the actual answers.
        case kAsioSelectorSupported: return 1;
        case kAsioEngineVersion: return host->m_behaviour.engineVersion;
        case kAsioSupportsTimeInfo: return host->m_behaviour.supportsTimeInfo ? 1 : 0;
        case kAsioResetRequest: {
            const unsigned number = ++host->m_resetRequests;
            // The behaviour's callback runs inside the driver's message call, and the event is set
            // only after it returns, so a stop made there has finished before any waiter wakes.
            if (host->m_behaviour.onResetRequest) host->m_behaviour.onResetRequest(number);
            SetEvent(host->m_resetRequested);
            return 1;
        }
        default: return 0;
    }
}

}  // namespace brk7::test
