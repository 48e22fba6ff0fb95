// An IAudioAdapter for the wave module's tests: it records the rate narrowing and the property
// requests routed to it and answers them as a test tells it; every other operation reports
// STATUS_NOT_IMPLEMENTED and changes nothing.
#pragma once

#include <optional>
#include <vector>

#include "base/audio_adapter_interface.h"

namespace wavetest {

// All test controls are public. A case sets narrowing, clampStatus and propertyStatus before the
// call and reads clampCalls, nodeRequests and jackRequests after it.
class FakeAudioAdapter : public IAudioAdapter {
public:
    // The bounds are recorded as they were on entry, before any narrowing is written back.
    struct ClampCall {
        ULONG direction;
        ULONG minimum;
        ULONG maximum;
    };
    // Written back through ClampRateRange's pointers. A minimum above the maximum lets a test
    // report an empty range.
    struct Narrowing {
        ULONG minimum;
        ULONG maximum;
    };

    // IUnknown: a stack object; the reference count is only observed.
    STDMETHODIMP QueryInterface(REFIID interfaceId, PVOID* object) override {
        // Only IUnknown and IAudioAdapter are offered. Each success adds a reference the caller
        // must release, and any other ID nulls the out pointer.
        if (IsEqualGUIDAligned(interfaceId, IID_IUnknown) || IsEqualGUIDAligned(interfaceId, IID_IAudioAdapter)) {
            *object = static_cast<IAudioAdapter*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The count only moves. Nothing is freed at zero, so a test can compare counts before and
    // after.
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++references); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--references); }

    STDMETHODIMP_(NTSTATUS) ClampRateRange(ULONG direction, PULONG minimum, PULONG maximum) override {
        // The call is recorded before narrowing. clampStatus is returned whether or not the bounds
        // were changed.
        clampCalls.push_back({direction, *minimum, *maximum});
        if (narrowing) {
            *minimum = narrowing->minimum;
            *maximum = narrowing->maximum;
        }
        return clampStatus;
    }
    STDMETHODIMP_(NTSTATUS) HandleAudioNodeProperty(PPCPROPERTY_REQUEST request) override {
        // Keeps the request pointer, not a copy, so it is meaningful only while the caller's
        // request lives. Both property handlers return propertyStatus.
        nodeRequests.push_back(request);
        return propertyStatus;
    }
    STDMETHODIMP_(NTSTATUS) HandleJackProperty(PPCPROPERTY_REQUEST request) override {
        jackRequests.push_back(request);
        return propertyStatus;
    }

    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PDEVICE_OBJECT) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) AcquirePipes(BOOLEAN, BOOLEAN, BOOLEAN) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(void) ReleasePipes(BOOLEAN, BOOLEAN) override {}
    STDMETHODIMP_(NTSTATUS) SetMiniport(IWaveMiniportControl*) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(void) ClearMiniport(IWaveMiniportControl*) override {}
    STDMETHODIMP_(NTSTATUS) OpenPipe(ULONG, USHORT, ULONG, ULONG, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) ClosePipe(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) QueuePlaybackRequest(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) QueueCaptureRequest(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(void) FlushPlaybackRequests() override {}
    STDMETHODIMP_(void) FlushCaptureRequests() override {}
    STDMETHODIMP_(void) NotifyRemoval() override {}
    STDMETHODIMP_(NTSTATUS) GetProcessingModes(ULONG, GUID*, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetSampleRate(PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetSampleRate(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetRateRange(PULONG, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) BuildFilterDescriptor(FilterDescriptorRecord*) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(void) FreeFilterDescriptor(FilterDescriptorRecord*) override {}
    STDMETHODIMP_(NTSTATUS) StartStream(ULONG, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) StopStream(ULONG) override { return STATUS_NOT_IMPLEMENTED; }

    // Starts at 1 for the test's own hold, so a balanced AddRef and Release return to 1.
    LONG references = 1;
    std::vector<ClampCall> clampCalls;
    std::optional<Narrowing> narrowing;  // what ClampRateRange reports; unset: the range unchanged
    NTSTATUS clampStatus = STATUS_SUCCESS;
    std::vector<PPCPROPERTY_REQUEST> nodeRequests;
    std::vector<PPCPROPERTY_REQUEST> jackRequests;
    NTSTATUS propertyStatus = STATUS_SUCCESS;
};

}  // namespace wavetest
