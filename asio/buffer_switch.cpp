// The real-time side of the driver object: start and stop, the streaming thread with its buffer
// switch, the reset request to the host, and system suspend and resume through the ownership
// thread's hidden window.
#include <windows.h>
#include <avrt.h>
#include <mmsystem.h>

#include <cmath>
#include <cstring>

#include "common/mutex_lock.h"
#include "itf_asio_driver.h"
#include "stream_test_points.h"

namespace brk7 {
namespace {

constexpr UINT_PTR kResumePollTimer = 1;
constexpr UINT_PTR kSuspendedTickTimer = 2;
constexpr UINT kResumePollMs = 100;
constexpr ULONG kResumePollLimit = 10;
constexpr DWORD kDeviceWaitMs = 3000;
constexpr DWORD kStreamThreadStopMs = 10000;
constexpr ULONG kSmallestFrames = 16;
constexpr ULONG kLargestFrames = 4096;
constexpr long kNoResetRequest = -1;  // reasons are 0 and 1

class StreamLock {
public:
    explicit StreamLock(CRITICAL_SECTION& section) : m_section(section) { EnterCriticalSection(&m_section); }
    ~StreamLock() { LeaveCriticalSection(&m_section); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

private:
    CRITICAL_SECTION& m_section;
};

// One sample of `bytes` bytes; the buffer switch copies channel by channel between the host's
// halves and the interleaved staging buffers.
void CopySamples(BYTE* destination, size_t destinationStride, const BYTE* source, size_t sourceStride, ULONG frames,
                 ULONG bytes) {
    for (ULONG frame = 0; frame < frames; ++frame) {
        memcpy(destination + frame * destinationStride, source + frame * sourceStride, bytes);
    }
}

}  // namespace

// ---- Start and stop ----

ASIOError CItfAsioDriver::start() {
    if (m_state == DriverState::kLoaded) return ASE_NotPresent;
    if (!waitForDevice(kDeviceWaitMs)) return ASE_NotPresent;
    long resetReason = kNoResetRequest;
    ASIOError result = ASE_NotPresent;
    {
        const StreamLock lock(m_streamLock);
        if (m_state != DriverState::kPrepared && m_state != DriverState::kSuspended) return ASE_NotPresent;
        if (m_callbacks == nullptr || m_resetReason != 0 || !m_hostBuffers.any()) return ASE_NotPresent;
        result = startStreaming(true, &resetReason);
    }
    if (resetReason != kNoResetRequest) requestReset(resetReason);
    return result;
}

// Under m_streamLock, in "PREPARED" (a host's start) or suspended (a resume). A reset the host
// must be asked for is left in *resetReason, for the caller to ask once it let go of the lock.
ASIOError CItfAsioDriver::startStreaming(bool calledByHost, long* resetReason) {
    if (m_framesPerBuffer < kSmallestFrames || m_framesPerBuffer > kLargestFrames) {
        *resetReason = 1;
        return ASE_InvalidMode;
    }
    if (m_samplesPerBuffer != preferredSize()) *resetReason = 0;
    if (calledByHost) {
        m_samplePosition = 0;
        m_halfIndex = 0;
        m_outputFill = 0;
        m_outputSlot = 0;
    }
    // A thread that ended by itself (or was stopped from inside its own buffer switch) goes first.
    reapStreamThread();
    // The device first: a thread is made only for a stream that runs, so none is ever left to
    // terminate. It starts suspended, so that it finds the state, its stop request and its
    // identity in place.
    if (!m_group.start()) return ASE_HWMalfunction;
    DWORD threadId = 0;
    UniqueHandle thread(CreateThread(nullptr, 0, &CItfAsioDriver::streamThread, this, CREATE_SUSPENDED, &threadId));
    if (!thread) {
        m_group.stop();
        return ASE_NotPresent;
    }
    m_state = DriverState::kRunning;
    m_stopRequested = false;
    ResetEvent(m_stopEvent.get());
    // Restarted from inside the host's buffer switch (a rate change there): the calling thread
    // is superseded. It leaves as soon as the switch returns, touching nothing of the new
    // stream, and is reaped with the next start or dispose.
    if (GetCurrentThreadId() == m_streamThreadId) m_supersededThread = std::move(m_streamThread);
    m_streamThreadId = threadId;
    m_streamThread = std::move(thread);
    ResumeThread(m_streamThread.get());
    return ASE_OK;
}

ASIOError CItfAsioDriver::stop() {
    if (m_state == DriverState::kLoaded) return ASE_NotPresent;
    {
        const StreamLock lock(m_streamLock);
        m_stopRequested = true;
        SetEvent(m_stopEvent.get());
    }
    if (const HWND window = m_ownership.window()) {
        KillTimer(window, kResumePollTimer);
        KillTimer(window, kSuspendedTickTimer);
    }
    if (!waitForDevice(kDeviceWaitMs)) return ASE_NotPresent;
    bool terminated = false;
    {
        const StreamLock lock(m_streamLock);
        terminated = stopStreaming();
    }
    if (terminated) requestReset(1);
    return ASE_OK;
}

// Under m_streamLock. True when the streaming thread did not end within its time and was
// terminated: the caller then asks the host for a reset, once it let go of the lock.
bool CItfAsioDriver::stopStreaming() {
    if (m_state == DriverState::kSuspended) {
        m_state = DriverState::kPrepared;
        return false;
    }
    if (m_state != DriverState::kRunning) return false;
    m_state = DriverState::kPrepared;
    SetEvent(m_stopEvent.get());
    bool terminated = false;
    // Called from inside the host's buffer switch, the thread cannot be waited for: it sees the
    // stop event at its next wait and ends; the next start or dispose reaps it.
    if (GetCurrentThreadId() != m_streamThreadId) {
        ReachStreamTestPoint(StreamTestPoint::kStopWaitsForThread);
        // Only a thread held up in the host's own code can run out this time: the driver's code
        // on the thread never waits for a lock a stopper holds.
        if (m_streamThread && WaitForSingleObject(m_streamThread.get(), kStreamThreadStopMs) == WAIT_TIMEOUT) {
            TerminateThread(m_streamThread.get(), 1);
            m_group.cancelAll();
            terminated = true;
        }
        m_streamThread.reset();
        m_streamThreadId = 0;
    }
    m_group.stop();
    return terminated;
}

void CItfAsioDriver::reapStreamThread() {
    if (m_supersededThread && GetThreadId(m_supersededThread.get()) != GetCurrentThreadId()) {
        WaitForSingleObject(m_supersededThread.get(), kStreamThreadStopMs);
        m_supersededThread.reset();
    }
    if (!m_streamThread || GetCurrentThreadId() == m_streamThreadId) return;
    SetEvent(m_stopEvent.get());
    WaitForSingleObject(m_streamThread.get(), kStreamThreadStopMs);
    m_streamThread.reset();
    m_streamThreadId = 0;
}

bool CItfAsioDriver::superseded() const {
    return GetCurrentThreadId() != m_streamThreadId;
}

long CItfAsioDriver::requestReset(long reason) {
    const MutexLock lock(m_driverMutex.get());
    return askHostForReset(reason);
}

// Under the driver mutex.
long CItfAsioDriver::askHostForReset(long reason) {
    if (m_callbacks == nullptr || m_callbacks->asioMessage == nullptr) return 0;
    m_resetReason = reason;
    return m_callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

bool CItfAsioDriver::stopUnderWay() const {
    return m_stopRequested || WaitForSingleObject(m_stopEvent.get(), 0) == WAIT_OBJECT_0;
}

// ---- The streaming thread ----

DWORD WINAPI CItfAsioDriver::streamThread(void* self) {
    CItfAsioDriver& driver = *static_cast<CItfAsioDriver*>(self);
    DWORD taskIndex = 0;
    const HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
    if (task == nullptr) return 1;
    if (!AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL)) {
        AvRevertMmThreadCharacteristics(task);
        return 1;
    }
    const DWORD result = driver.m_numInputs != 0 ? driver.inputDrivenLoop() : driver.outputOnlyLoop();
    AvRevertMmThreadCharacteristics(task);
    return result;
}

DWORD CItfAsioDriver::outputOnlyLoop() {
    bool primed = true;
    for (ULONG i = 0; i < m_ringSlots && primed; ++i) {
        primed = switchBuffers(false);
        if (superseded()) return 0;
    }
    if (primed && m_group.fifoReady()) {
        for (;;) {
            const WaitResult result = m_group.waitSlot(ULONG(m_halfIndex.load()), m_stopEvent.get());
            if (result == kSlotReady) {
                switchBuffers(false);
                if (superseded()) return 0;
            } else if (result == kWaitStopped) {
                m_group.cancelAll();
                return 0;
            } else {
                break;
            }
        }
    }
    ReachStreamTestPoint(StreamTestPoint::kStreamFailed);
    return giveUp();
}

DWORD CItfAsioDriver::inputDrivenLoop() {
    ULONG slot = 0;
    for (;;) {
        bool ready = true;
        for (ULONG s = 0; s < m_ringSlots && ready; ++s) ready = m_group.queueInput(s);
        ready = ready && m_group.fifoReady();
        bool first = true;
        bool restartedByKernel = false;
        while (ready) {
            const WaitResult result = m_group.waitSlot(slot, m_stopEvent.get());
            if (result == kWaitStopped) {
                m_group.cancelAll();
                return 0;
            }
            restartedByKernel = result == kStreamRestarted;
            if (result != kSlotReady) break;
            if (first) {
                m_group.alignPositions();
                first = false;
            }
            for (ULONG offset = 0; offset < m_deviceBufferFrames; offset += m_framesPerBuffer) {
                copyInputs(slot, offset);
                if (offset + m_framesPerBuffer >= m_deviceBufferFrames && !m_group.queueInput(slot)) ready = false;
                switchBuffers(false);
                if (superseded()) return 0;
            }
            slot = (slot + 1) % m_ringSlots;
        }
        // Recovery: when the kernel restarted its stream, start over with it. Stop holds the
        // lock while it waits for this thread, so the lock is only tried.
        ReachStreamTestPoint(StreamTestPoint::kStreamFailed);
        if (!TryEnterCriticalSection(&m_streamLock)) break;
        bool restarted = !m_stopRequested && (restartedByKernel || m_group.anyResetFlag());
        if (restarted) {
            m_group.cancelAll();
            m_group.silenceAll();
            restarted = m_group.stop() && m_group.start();
        }
        LeaveCriticalSection(&m_streamLock);
        if (!restarted) break;
    }
    return giveUp();
}

// The streaming thread ends a stream it cannot keep. The host is asked to rebuild, unless a stop
// is under way: the stopper ends the stream anyway (a rate change asks for its own reset), and it
// may hold the driver mutex while it waits for this thread, so the thread waits for the mutex
// only until the stop event comes. A thread that leaves for a stop ends with 0, as a stopped one.
DWORD CItfAsioDriver::giveUp() {
    bool asked = false;
    if (!stopUnderWay()) {
        const MutexLock lock(m_driverMutex.get(), m_stopEvent.get());
        if (lock.owns() && !stopUnderWay()) {
            askHostForReset(1);
            asked = true;
        }
    }
    m_group.cancelAll();
    return asked ? 1 : 0;
}

bool CItfAsioDriver::switchBuffers(bool timerDriven) {
    const double nanoseconds = double(timeGetTime()) * 1000000.0;
    const double high = std::floor(nanoseconds / 4294967296.0);
    m_systemTime.hi = static_cast<unsigned long>(high);
    m_systemTime.lo = static_cast<unsigned long>(nanoseconds - high * 4294967296.0);
    m_outputReadyThisCycle = false;
    m_streamFailed = false;
    m_samplePosition += m_samplesPerBuffer;
    if (m_stopRequested) {
        m_streamFailed = true;
        return false;
    }
    const long half = m_halfIndex.load();
    if (m_timeInfoMode) {
        getSamplePosition(&m_asioTime.timeInfo.samplePosition, &m_asioTime.timeInfo.systemTime);
        if (m_timeCodeRead) {
            m_asioTime.timeCode.timeCodeSamples.hi = 0;
            m_asioTime.timeCode.timeCodeSamples.lo =
                static_cast<unsigned long>(uint32_t(int64_t(m_currentRate * 600.0)) +
                                           m_asioTime.timeInfo.samplePosition.lo);
        }
        m_callbacks->bufferSwitchTimeInfo(&m_asioTime, half, ASIOTrue);
        m_asioTime.timeInfo.flags &= ~static_cast<unsigned long>(kSampleRateChanged | kClockSourceChanged);
    } else {
        m_callbacks->bufferSwitch(half, ASIOTrue);
    }
    // The host restarted the stream from inside its switch: this half belongs to no stream now.
    if (!timerDriven && superseded()) return false;
    if (m_hostBuffers.outputs().empty() || timerDriven) {
        m_halfIndex = half ^ 1;
    } else if (!m_outputReadySeen) {
        // The half the host filled in the previous call goes out now.
        m_halfIndex = half ^ 1;
        sendOutput();
    } else {
        if (!m_outputReadyThisCycle) sendOutput();
        m_halfIndex = half ^ 1;
    }
    return !m_streamFailed;
}

void CItfAsioDriver::sendOutput() {
    const long half = m_halfIndex.load();
    for (ActiveChannel& channel : m_hostBuffers.outputs()) {
        CDeviceChannel* member = m_group.member(channel.location.member);
        BYTE* staging = member != nullptr ? member->outputBuffer(m_outputSlot) : nullptr;
        if (staging == nullptr) continue;
        const size_t stride = size_t(member->outputChannels()) * m_bytesPerSample;
        CopySamples(staging + m_outputFill * stride + channel.location.channel * m_bytesPerSample, stride,
                    channel.halves[half].data(), m_bytesPerSample, m_framesPerBuffer, m_bytesPerSample);
    }
    m_outputFill += m_framesPerBuffer;
    if (m_outputFill < m_deviceBufferFrames) return;
    m_outputFill = 0;
    SetLastError(0);
    if (!m_group.writeSlot(m_outputSlot) && GetLastError() != ERROR_IO_PENDING && GetLastError() != 0)
        m_streamFailed = true;
    m_outputSlot = (m_outputSlot + 1) % 2;
}

void CItfAsioDriver::copyInputs(ULONG slot, ULONG frameOffset) {
    const long half = m_halfIndex.load();
    for (ActiveChannel& channel : m_hostBuffers.inputs()) {
        CDeviceChannel* member = m_group.member(channel.location.member);
        const BYTE* staging = member != nullptr ? member->inputBuffer(slot) : nullptr;
        if (staging == nullptr) continue;
        const size_t stride = size_t(member->inputChannels()) * m_bytesPerSample;
        CopySamples(channel.halves[half].data(), m_bytesPerSample,
                    staging + frameOffset * stride + channel.location.channel * m_bytesPerSample, stride,
                    m_framesPerBuffer, m_bytesPerSample);
    }
}

ASIOError CItfAsioDriver::outputReady() {
    if (m_state == DriverState::kRunning) {
        m_outputReadySeen = true;
        m_outputReadyThisCycle = true;
        sendOutput();
    }
    return ASE_OK;
}

// ---- System suspend and resume ----

LRESULT CALLBACK CItfAsioDriver::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          LONG_PTR(reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams));
        return 0;
    }
    auto* driver = reinterpret_cast<CItfAsioDriver*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (driver != nullptr) {
        if (message == WM_TIMER && wParam == kResumePollTimer) {
            driver->resumePoll();
            return 0;
        }
        if (message == WM_TIMER && wParam == kSuspendedTickTimer) {
            driver->switchBuffers(true);
            return 0;
        }
        if (message == WM_POWERBROADCAST && wParam == PBT_APMSUSPEND) {
            driver->suspend();
            return TRUE;
        }
        if (message == WM_POWERBROADCAST && wParam == PBT_APMRESUMEAUTOMATIC) {
            driver->resumePoll();
            return TRUE;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void CItfAsioDriver::suspend() {
    const HWND window = m_ownership.window();
    if (m_resumePolls != 0) KillTimer(window, kResumePollTimer);
    bool terminated = false;
    {
        const StreamLock lock(m_streamLock);
        m_resumePolls = 0;
        if (m_state != DriverState::kRunning) return;
        terminated = stopStreaming();
        m_state = DriverState::kSuspended;
        // The host goes on receiving buffer switches at the nominal rate, with nothing sent.
        const ULONG rate = ULONG(m_currentRate);
        if (rate != 0 && m_samplesPerBuffer != 0) {
            SetTimer(window, kSuspendedTickTimer, (m_samplesPerBuffer * 1000 + rate - 1) / rate, nullptr);
        }
    }
    if (terminated) requestReset(1);
}

void CItfAsioDriver::resumePoll() {
    const HWND window = m_ownership.window();
    long resetReason = kNoResetRequest;
    {
        const StreamLock lock(m_streamLock);
        if (m_state != DriverState::kSuspended) {
            KillTimer(window, kSuspendedTickTimer);
            KillTimer(window, kResumePollTimer);
            m_resumePolls = 0;
            return;
        }
        if (m_resumePolls != 0) KillTimer(window, kResumePollTimer);
        bool on = false;
        if (!m_group.poweredOn(&on)) {
            KillTimer(window, kSuspendedTickTimer);
            resetReason = 1;
            m_resumePolls = 0;
        } else if (on) {
            KillTimer(window, kSuspendedTickTimer);
            if (startStreaming(false, &resetReason) != ASE_OK) resetReason = 1;
            m_resumePolls = 0;
        } else if (++m_resumePolls >= kResumePollLimit) {
            KillTimer(window, kSuspendedTickTimer);
            resetReason = 1;
            m_resumePolls = 0;
        } else {
            SetTimer(window, kResumePollTimer, kResumePollMs, nullptr);
        }
    }
    if (resetReason != kNoResetRequest) requestReset(resetReason);
}

}  // namespace brk7
