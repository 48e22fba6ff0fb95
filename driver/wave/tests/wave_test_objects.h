// Stand-ins for what the miniport talks to: an adapter that records every call and answers as
// told, and a WaveRT port with or without IUnregisterSubdevice.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/filter_descriptor.h"
#include "base/audio_adapter_interface.h"
#include "base/wave_miniport_control.h"

namespace wavetest {

// Builds the call text's direction part: capture alone gives "capture", playback alone gives
// "playback", and both give "capture+playback".
inline std::string Flags(BOOLEAN capture, BOOLEAN playback) {
    return std::string(capture ? "capture" : "") + (capture && playback ? "+" : "") + (playback ? "playback" : "");
}

// Each overridden call appends a line of text to `calls` and returns the status field the test set
// for it, so a test can check both the order of calls and how the miniport handles each failure.
class RecordingAdapter final : public IAudioAdapter {
public:
    // A range of a stream's buffer handed to the engine.
    struct QueuedRange {
        // 0 for playback and 1 for capture, as the two queue methods set it.
        ULONG direction;
        PUCHAR address;
        ULONG bytes;
        // Lets a whole `queued` vector be compared with an expected one in a single assertion.
        bool operator==(const QueuedRange& other) const {
            return direction == other.direction && address == other.address && bytes == other.bytes;
        }
    };

    STDMETHODIMP QueryInterface(REFIID id, PVOID* object) override {
        // With offersInterface false only IUnknown is answered, so the miniport's query for
        // IAudioAdapter fails and its Init failure path can be exercised.
        if (IsEqualGUIDAligned(id, IID_IUnknown) || (offersInterface && IsEqualGUIDAligned(id, IID_IAudioAdapter))) {
            *object = static_cast<IAudioAdapter*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // Release only counts down and never frees, so a test can read `references` afterwards to
    // check that AddRef and Release calls balance.
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    STDMETHODIMP_(ULONG) Release() override { return --references; }

    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PDEVICE_OBJECT) override { return Record("Init", STATUS_SUCCESS); }
    STDMETHODIMP_(NTSTATUS) AcquirePipes(BOOLEAN capture, BOOLEAN playback, BOOLEAN dsd) override {
        // For example, AcquirePipes(TRUE, FALSE, TRUE) is recorded as "AcquirePipes capture dsd".
        return Record("AcquirePipes " + Flags(capture, playback) + (dsd ? " dsd" : ""), acquireResult);
    }
    STDMETHODIMP_(void) ReleasePipes(BOOLEAN capture, BOOLEAN playback) override {
        Record("ReleasePipes " + Flags(capture, playback), STATUS_SUCCESS);
    }
    STDMETHODIMP_(NTSTATUS) SetMiniport(IWaveMiniportControl* miniport) override {
        // The miniport is kept only when the set call succeeds, so a refused registration leaves
        // the adapter without one.
        if (NT_SUCCESS(setMiniportResult)) this->miniport = miniport;
        return Record("SetMiniport", setMiniportResult);
    }
    STDMETHODIMP_(void) ClearMiniport(IWaveMiniportControl* miniport) override {
        // Clears only when the same miniport asks, so a clear from another miniport leaves the
        // stored one in place.
        if (this->miniport == miniport) this->miniport = nullptr;
        Record("ClearMiniport", STATUS_SUCCESS);
    }
    STDMETHODIMP_(NTSTATUS) OpenPipe(ULONG direction, USHORT tag, ULONG channels, ULONG bits, ULONG rate) override {
        // For example, OpenPipe(1, 1, 2, 16, 48000) is recorded as "OpenPipe 1 1/2/16/48000".
        return Record("OpenPipe " + std::to_string(direction) + " " + std::to_string(tag) + "/" +
                          std::to_string(channels) + "/" + std::to_string(bits) + "/" + std::to_string(rate),
                      openPipeResult);
    }
    STDMETHODIMP_(NTSTATUS) ClosePipe(ULONG direction) override {
        return Record("ClosePipe " + std::to_string(direction), STATUS_SUCCESS);
    }
    STDMETHODIMP_(NTSTATUS) QueuePlaybackRequest(PVOID address, ULONG bytes) override {
        // Both queue methods record the same "Queue" text; only the direction in `queued` tells
        // playback from capture.
        queued.push_back({0, static_cast<PUCHAR>(address), bytes});
        return Record("Queue", STATUS_SUCCESS);
    }
    STDMETHODIMP_(NTSTATUS) QueueCaptureRequest(PVOID address, ULONG bytes) override {
        queued.push_back({1, static_cast<PUCHAR>(address), bytes});
        return Record("Queue", STATUS_SUCCESS);
    }
    // Flushes of either direction are recorded with the same text.
    STDMETHODIMP_(void) FlushPlaybackRequests() override { Record("Flush", STATUS_SUCCESS); }
    STDMETHODIMP_(void) FlushCaptureRequests() override { Record("Flush", STATUS_SUCCESS); }
    STDMETHODIMP_(void) NotifyRemoval() override { Record("NotifyRemoval", STATUS_SUCCESS); }
    STDMETHODIMP_(NTSTATUS) HandleAudioNodeProperty(PPCPROPERTY_REQUEST) override {
        return Record("HandleAudioNodeProperty", STATUS_SUCCESS);
    }
    STDMETHODIMP_(NTSTATUS) HandleJackProperty(PPCPROPERTY_REQUEST) override {
        return Record("HandleJackProperty", STATUS_SUCCESS);
    }
    STDMETHODIMP_(NTSTATUS) GetProcessingModes(ULONG pin, GUID* modes, PULONG count) override {
        // Keeps the pin and the caller's pointers as given, so a test can check they were passed
        // straight through.
        modesPin = pin;
        modesBuffer = modes;
        modesCount = count;
        return Record("GetProcessingModes", modesResult);
    }
    STDMETHODIMP_(NTSTATUS) GetSampleRate(PULONG rate) override {
        *rate = sampleRate;
        return Record("GetSampleRate", sampleRateResult);
    }
    STDMETHODIMP_(NTSTATUS) SetSampleRate(ULONG) override { return Record("SetSampleRate", STATUS_SUCCESS); }
    STDMETHODIMP_(NTSTATUS) GetRateRange(PULONG, PULONG) override { return Record("GetRateRange", STATUS_SUCCESS); }
    STDMETHODIMP_(NTSTATUS) ClampRateRange(ULONG, PULONG, PULONG) override {
        return Record("ClampRateRange", STATUS_SUCCESS);
    }
    // The description gets one pin count as its mark; the free clears it.
    STDMETHODIMP_(NTSTATUS) BuildFilterDescriptor(FilterDescriptorRecord* descriptor) override {
        builtInto = descriptor;
        // The pin count is written only on success, so a failed build leaves the description as it
        // was.
        if (NT_SUCCESS(buildResult)) descriptor->filter.PinCount = kBuiltPinCount;
        return Record("BuildFilterDescriptor", buildResult);
    }
    STDMETHODIMP_(void) FreeFilterDescriptor(FilterDescriptorRecord* descriptor) override {
        descriptor->filter.PinCount = 0;
        Record("FreeFilterDescriptor", STATUS_SUCCESS);
    }
    STDMETHODIMP_(NTSTATUS) StartStream(ULONG direction, ULONG bytes) override {
        return Record("StartStream " + std::to_string(direction) + " " + std::to_string(bytes), startResult);
    }
    STDMETHODIMP_(NTSTATUS) StopStream(ULONG direction) override {
        return Record("StopStream " + std::to_string(direction), STATUS_SUCCESS);
    }

    // A marker a test can look for in the description the miniport hands out; FreeFilterDescriptor
    // sets it back to 0.
    static constexpr ULONG kBuiltPinCount = 7;

    // Starts at 1, as if the creator holds one reference.
    ULONG references = 1;
    bool offersInterface = true;
    // The statuses the matching methods return; a test sets one before the call under test to
    // drive that failure path.
    NTSTATUS acquireResult = STATUS_SUCCESS;
    NTSTATUS openPipeResult = STATUS_SUCCESS;
    NTSTATUS startResult = STATUS_SUCCESS;
    NTSTATUS buildResult = STATUS_SUCCESS;
    NTSTATUS sampleRateResult = STATUS_SUCCESS;
    NTSTATUS setMiniportResult = STATUS_SUCCESS;
    NTSTATUS modesResult = STATUS_SUCCESS;
    ULONG sampleRate = 48000;
    // The last miniport SetMiniport accepted; ClearMiniport sets it back to null.
    IWaveMiniportControl* miniport = nullptr;
    FilterDescriptorRecord* builtInto = nullptr;
    // The arguments of the last GetProcessingModes call.
    ULONG modesPin = 0;
    GUID* modesBuffer = nullptr;
    PULONG modesCount = nullptr;
    // One entry per recorded adapter call, in call order.
    std::vector<std::string> calls;
    std::vector<QueuedRange> queued;

private:
    NTSTATUS Record(std::string call, NTSTATUS result) {
        calls.push_back(std::move(call));
        return result;
    }
};

// A WaveRT port as the miniport sees it: references, and IUnregisterSubdevice when offered.
class FakePort final : public IPortWaveRT, public IUnregisterSubdevice {
public:
    // IUnknown and IPortWaveRT both yield the port face; IUnregisterSubdevice is answered only
    // while offersUnregister is true.
    STDMETHODIMP QueryInterface(REFIID id, PVOID* object) override {
        if (IsEqualGUIDAligned(id, IID_IUnknown) || IsEqualGUIDAligned(id, IID_IPortWaveRT)) {
            *object = static_cast<IPortWaveRT*>(this);
        } else if (offersUnregister && IsEqualGUIDAligned(id, IID_IUnregisterSubdevice)) {
            *object = static_cast<IUnregisterSubdevice*>(this);
        } else {
            *object = nullptr;
            return STATUS_NOT_SUPPORTED;  // a status other than the usual one, to see it passed on
        }
        // The count rises only for a successful query.
        ++references;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    STDMETHODIMP_(ULONG) Release() override { return --references; }
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    // Records what it was given and returns unregisterResult; DropRegistration passes the port
    // itself as `unknown`.
    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) override {
        unregisteredDevice = deviceObject;
        unregisteredUnknown = unknown;
        return unregisterResult;
    }

    ULONG references = 1;
    bool offersUnregister = true;
    // A failure here makes DropRegistration keep its port reference.
    NTSTATUS unregisterResult = STATUS_SUCCESS;
    PDEVICE_OBJECT unregisteredDevice = nullptr;
    PUNKNOWN unregisteredUnknown = nullptr;
};

}  // namespace wavetest
