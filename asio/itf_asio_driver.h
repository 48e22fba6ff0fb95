// The ASIO driver object that hosts create through COM. At most one exists per process.
#pragma once

#include "asio_interface.h"
#include "com_object_base.h"
#include "driver_identity.h"

namespace brk7 {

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

    char m_errorMessage[128] = {};
};

}  // namespace brk7
