// The ASIO driver object that hosts create through COM. At most one exists per process.
//
// Locks, in the order they may be taken: the driver mutex (named, shared with the control panel;
// guards the settings mirror and the state) -> m_streamLock (start, stop, suspend, resume) ->
// CDeviceGroup::m_groupLock. A rate change holds the driver mutex while it stops and restarts the
// stream, and so does a host that stops from inside a reset request sent under it; nothing asks
// the host for a reset while it holds m_streamLock.
//
// A stop waits for the streaming thread while it holds m_streamLock, and maybe the driver mutex.
// So the driver's code on the streaming thread never waits for either: it only tries
// m_streamLock, and it takes the driver mutex only to ask the host for a reset after it gave up,
// waiting for the mutex or the stop event, whichever comes first; a thread that gives up while a
// stop is under way asks nothing. Inside the buffer switch hosts call getSamplePosition and
// outputReady, which take no lock; any other call made there waits for its lock as from any
// thread, and a stop meanwhile waits for it up to its time-out.
#pragma once

#include <atomic>

#include "asio_interface.h"
#include "com_object_base.h"
#include "common/reg_util2.h"
#include "common/win_handles.h"
#include "devaccess/device_list.h"
#include "device_group.h"
#include "driver_identity.h"
#include "host_buffers.h"
#include "ownership_thread.h"
#include "settings_watcher.h"

namespace brk7 {

enum class DriverState { kLoaded, kInitialized, kPrepared, kRunning, kSuspended };

class CItfAsioDriver : public IASIO, public CUnknown {
public:
    // The class table's creation function: null while another driver object lives in this process.
    static INonDelegatingUnknown* CreateInstance(IUnknown* outer) noexcept;
    ~CItfAsioDriver() override;

    // IUnknown: the owner's.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return ownerQueryInterface(iid, out); }
    ULONG STDMETHODCALLTYPE AddRef() override { return ownerAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return ownerRelease(); }

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;

    ASIOBool STDMETHODCALLTYPE init(void* sysHandle) override;
    void STDMETHODCALLTYPE getDriverName(char* name) override;
    long STDMETHODCALLTYPE getDriverVersion() override;
    void STDMETHODCALLTYPE getErrorMessage(char* text) override;
    ASIOError STDMETHODCALLTYPE start() override;
    ASIOError STDMETHODCALLTYPE stop() override;
    ASIOError STDMETHODCALLTYPE getChannels(long* numInputChannels, long* numOutputChannels) override;
    ASIOError STDMETHODCALLTYPE getLatencies(long* inputLatency, long* outputLatency) override;
    ASIOError STDMETHODCALLTYPE getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                                              long* granularity) override;
    ASIOError STDMETHODCALLTYPE canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError STDMETHODCALLTYPE getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError STDMETHODCALLTYPE setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError STDMETHODCALLTYPE getClockSources(ASIOClockSource* clocks, long* numSources) override;
    ASIOError STDMETHODCALLTYPE setClockSource(long reference) override;
    ASIOError STDMETHODCALLTYPE getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) override;
    ASIOError STDMETHODCALLTYPE getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError STDMETHODCALLTYPE createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                              ASIOCallbacks* callbacks) override;
    ASIOError STDMETHODCALLTYPE disposeBuffers() override;
    ASIOError STDMETHODCALLTYPE controlPanel() override;
    ASIOError STDMETHODCALLTYPE future(long selector, void* opt) override;
    ASIOError STDMETHODCALLTYPE outputReady() override;

private:
    explicit CItfAsioDriver(IUnknown* outer) noexcept;

    // ---- Device and settings (itf_asio_driver.cpp) ----
    void selectDevice();
    bool openSelected();
    bool setDeviceRate(double rate);
    bool ensureOpen();
    bool waitForDevice(DWORD milliseconds);
    // The device rate for an ASIO rate, when the rate passes the rate check.
    bool checkRate(double rate, ULONG* deviceRate) const;
    ULONG preferredSize() const;
    ASIOSampleType sampleTypeFor() const;
    void recomputeBufferSizes();
    // After a rate change: the time info carries the new rate and flags the change once.
    void noteRateInTimeInfo();
    bool prepareDevice(double rate);
    bool isDsdFormat() const { return m_ioFormat.formatType == kASIODSDFormat; }
    void reactToSettings(const SettingsSnapshot& snapshot);
    void releaseResources();
    void disposeLocked();
    ASIOError startStreaming(bool calledByHost, long* resetReason);
    bool stopStreaming();

    // ---- Streaming (buffer_switch.cpp) ----
    static DWORD WINAPI streamThread(void* self);
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    DWORD inputDrivenLoop();
    DWORD outputOnlyLoop();
    bool switchBuffers(bool timerDriven);
    void sendOutput();
    void copyInputs(ULONG slot, ULONG frameOffset);
    long requestReset(long reason);
    long askHostForReset(long reason);
    bool stopUnderWay() const;
    DWORD giveUp();
    void suspend();
    void resumePoll();
    void reapStreamThread();
    // On a streaming thread: a restart from inside its buffer switch has replaced it.
    bool superseded() const;

    DriverState m_state = DriverState::kLoaded;
    ULONG m_dsdCapable = 0;
    ASIOIoFormat m_ioFormat{};
    CDeviceList m_devices;
    ULONG m_bufferSizeIndex = 8;
    double m_currentRate = 44100.0;
    ULONG m_storedRate = 0;
    double m_pendingRate = 0;
    wchar_t m_selectedId[kSelectedChars] = {};
    CRegUtil2 m_settings;
    UniqueHandle m_driverMutex;
    ULONG m_numInputs = 0;
    ULONG m_numOutputs = 0;
    ULONG m_bitsPerSample = 32;
    bool m_isFloat = false;
    ULONG m_bytesPerSample = 4;
    ASIOSampleType m_sampleType = ASIOSTInt32LSB;
    ULONG m_minRate = 0;
    ULONG m_maxRate = 0;
    ULONG m_framesPerBuffer = 0;
    ULONG m_samplesPerBuffer = 0;
    ULONG m_deviceBufferFrames = 0;
    ULONG m_ringSlots = 2;
    CHostBuffers m_hostBuffers;
    std::atomic<LONG> m_halfIndex{0};
    long m_resetReason = 0;
    ASIOCallbacks* m_callbacks = nullptr;
    char m_errorMessage[128] = {};
    bool m_timeInfoMode = false;
    bool m_timeCodeRead = false;
    ASIOTime m_asioTime{};
    double m_samplePosition = 0;
    ASIOTimeStamp m_systemTime{};
    CDeviceGroup m_group;
    CRITICAL_SECTION m_streamLock;
    UniqueHandle m_stopEvent;
    COwnershipThread m_ownership;
    CSettingsWatcher m_watcher;
    UniqueHandle m_streamThread;
    UniqueHandle m_supersededThread;  // see startStreaming
    DWORD m_streamThreadId = 0;
    std::atomic<bool> m_stopRequested{false};
    bool m_streamFailed = false;
    ULONG m_outputSlot = 0;
    ULONG m_outputFill = 0;
    ULONG m_resumePolls = 0;
    bool m_outputReadySeen = false;
    bool m_outputReadyThisCycle = false;
};

}  // namespace brk7
