// What the adapter decides for its users: which stream directions are reserved, the sample
// rate and its changes, the rates the directions offer, the processing modes of the filter's
// pins and the native DSD mode.
#include "core/audio_adapter.h"

#include "audio/audio_terminal.h"
#include "base/driver_trace.h"
#include "base/registry_value.h"
#include "core/subdevice_registration.h"
#include "base/wave_miniport_control.h"

namespace {

const WCHAR kSampleRateValue[] = WIDE("SampleRate");

}  // namespace

// ---- Pipe reservations ----

void CAudioAdapter::LockPipeUsers() {
    PAGED_CODE();
    KeWaitForSingleObject(&m_pipeUserMutex, Executive, KernelMode, FALSE, nullptr);
}

void CAudioAdapter::UnlockPipeUsers() { KeReleaseMutex(&m_pipeUserMutex, FALSE); }

bool CAudioAdapter::HasPipeUsersLocked() const {
    return m_dsdHolder != 0 || m_captureUsers != 0 || m_playbackUsers != 0 || m_asioClientPresent != 0;
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::AcquirePipes(BOOLEAN capture, BOOLEAN playback, BOOLEAN dsd) {
    PAGED_CODE();
    LockPipeUsers();
    NTSTATUS status = STATUS_SUCCESS;
    if (m_dsdHolder != 0) {
        status = STATUS_DEVICE_BUSY;  // native DSD owns the whole device
    } else if (dsd && (m_captureUsers != 0 || m_playbackUsers != 0)) {
        status = STATUS_DEVICE_BUSY;
    } else if (!dsd && m_outputOnly && ((capture && m_captureUsers != 0) || (playback && m_playbackUsers != 0))) {
        // Without capture there is no second client to mix with: one user per direction.
        status = STATUS_DEVICE_BUSY;
    } else {
        if (capture) ++m_captureUsers;
        if (playback) ++m_playbackUsers;
        m_dsdHolder = dsd ? 1 : 0;
    }
    UnlockPipeUsers();
    return status;
}

STDMETHODIMP_(void) CAudioAdapter::ReleasePipes(BOOLEAN capture, BOOLEAN playback) {
    PAGED_CODE();
    LockPipeUsers();
    if (capture && m_captureUsers > 0) --m_captureUsers;
    if (playback && m_playbackUsers > 0) --m_playbackUsers;
    m_dsdHolder = 0;
    UnlockPipeUsers();
}

// ---- Sample rates ----

bool CAudioAdapter::StreamsShareClock() const {
    const StreamingInterface* playback = m_usbAudio.PlaybackStream();
    const StreamingInterface* capture = m_usbAudio.CaptureStream();
    if (playback == nullptr || capture == nullptr) return false;
    if (!m_usbAudio.IsRelease2()) return true;
    return playback->terminal->GetClockSourceId() == capture->terminal->GetClockSourceId();
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::GetSampleRate(PULONG rate) {
    PAGED_CODE();
    if (rate == nullptr) return STATUS_INVALID_PARAMETER;
    LockEngine();
    *rate = m_currentSampleRate;
    UnlockEngine();
    return STATUS_SUCCESS;
}

NTSTATUS CAudioAdapter::SetPendingSampleRate(ULONG rate) {
    PAGED_CODE();
    const NTSTATUS status = m_usbAudio.IsDeviceSampleRateSupported(rate);
    if (!NT_SUCCESS(status)) return status;
    LockEngine();
    m_pendingSampleRate = rate;
    UnlockEngine();
    return STATUS_SUCCESS;
}

ULONG CAudioAdapter::PendingSampleRate() {
    PAGED_CODE();
    LockEngine();
    const ULONG rate = m_pendingSampleRate;
    UnlockEngine();
    return rate;
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::SetSampleRate(ULONG rate) {
    PAGED_CODE();
    KeWaitForSingleObject(&m_rateChangeMutex, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = ChangeSampleRate(rate);
    KeReleaseMutex(&m_rateChangeMutex, FALSE);
    return status;
}

NTSTATUS CAudioAdapter::ChangeSampleRate(ULONG rate) {
    PAGED_CODE();
    if (!HasFixedRate()) return STATUS_INVALID_DEVICE_REQUEST;
    LockEngine();
    const bool unchanged =
        rate == m_currentSampleRate && (m_pendingSampleRate == 0 || m_pendingSampleRate == rate);
    UnlockEngine();
    if (unchanged) return STATUS_SUCCESS;
    // A device that is gone gets no new filter.
    if (IsUnplugged()) return STATUS_DELETE_PENDING;
    if (!NT_SUCCESS(m_usbAudio.IsDeviceSampleRateSupported(rate))) return STATUS_INVALID_PARAMETER;
    // The filter's name carries the rate: a rate without a name would leave the device with no
    // filter at all, now and at every later start.
    if (SubdeviceNameForRate(rate) == nullptr) return STATUS_INVALID_PARAMETER;

    // The filter's name carries the rate: the old subdevice goes, with its engine link, and
    // one under the new name replaces it.
    IWaveMiniportControl* miniport = ReferenceMiniport();
    if (miniport == nullptr) return STATUS_DEVICE_NOT_READY;
    miniport->DetachEngine();
    NTSTATUS status = miniport->DropRegistration(m_functionalDevice);
    miniport->Release();
    if (!NT_SUCCESS(status)) {
        // Registering again would leave two filters; the rate stays as it was.
        BRK7_TRACE_ERROR(40, "the old subdevice stays registered: 0x%08X", ULONG(status));
        return status;
    }

    LockEngine();
    m_pendingSampleRate = 0;
    m_currentSampleRate = rate;
    status = m_usbAudio.SetDeviceSampleRate(rate);
    if (!NT_SUCCESS(status)) BRK7_TRACE_ERROR(41, "programming the clock at %u failed: 0x%08X", rate, ULONG(status));
    status = WriteDwordValue(m_hardwareKey, kSampleRateValue, rate);
    if (!NT_SUCCESS(status)) BRK7_TRACE_ERROR(42, "storing SampleRate %u failed: 0x%08X", rate, ULONG(status));
    UnlockEngine();

    status = RegisterWaveSubdevice(m_functionalDevice, this);
    if (!NT_SUCCESS(status)) BRK7_TRACE_ERROR(43, "no subdevice at %u Hz: 0x%08X", rate, ULONG(status));
    return STATUS_SUCCESS;
}

void CAudioAdapter::ApplyWaveFormat(ULONG waveFormat) {
    PAGED_CODE();
    LockEngine();
    m_waveFormat = waveFormat;
    // A device without a fixed rate has no clock setting to renew.
    if (m_currentSampleRate != 0) {
        const NTSTATUS status = m_usbAudio.SetDeviceSampleRate(m_currentSampleRate);
        if (!NT_SUCCESS(status)) {
            BRK7_TRACE_ERROR(44, "programming the clock at %u failed: 0x%08X", m_currentSampleRate, ULONG(status));
        }
    }
    UnlockEngine();
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::GetRateRange(PULONG minimum, PULONG maximum) {
    PAGED_CODE();
    if (minimum == nullptr || maximum == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG direction;
    if (m_usbAudio.PlaybackStream() != nullptr) {
        direction = kPlaybackDirection;
    } else if (m_usbAudio.CaptureStream() != nullptr) {
        direction = kCaptureDirection;
    } else {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ULONG channels = 0;
    ULONG minimumBits = 0;
    ULONG maximumBits = 0;
    return m_usbAudio.GetStreamCapabilities(direction, &channels, &minimumBits, &maximumBits, minimum, maximum);
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::ClampRateRange(ULONG direction, PULONG minimum, PULONG maximum) {
    PAGED_CODE();
    return m_usbAudio.ClampRateRange(direction, minimum, maximum);
}

// ---- Processing modes ----

bool CAudioAdapter::FindPinCommunication(ULONG pin, KSPIN_COMMUNICATION* communication) {
    bool found = false;
    KIRQL irql;
    KeAcquireSpinLock(&m_miniportLock, &irql);
    PPCFILTER_DESCRIPTOR filter = nullptr;
    if (m_miniport != nullptr && NT_SUCCESS(m_miniport->GetDescription(&filter)) && filter != nullptr &&
        filter->Pins != nullptr && pin < filter->PinCount && filter->PinSize >= sizeof(PCPIN_DESCRIPTOR)) {
        const auto* descriptor = reinterpret_cast<const PCPIN_DESCRIPTOR*>(
            reinterpret_cast<const UCHAR*>(filter->Pins) + SIZE_T(pin) * filter->PinSize);
        *communication = descriptor->KsPinDescriptor.Communication;
        found = true;
    }
    KeReleaseSpinLock(&m_miniportLock, irql);
    return found;
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::GetProcessingModes(ULONG pin, GUID* modes, PULONG count) {
    if (count == nullptr) return STATUS_INVALID_PARAMETER;
    KSPIN_COMMUNICATION communication = KSPIN_COMMUNICATION_NONE;
    if (!FindPinCommunication(pin, &communication)) {
        *count = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (communication == KSPIN_COMMUNICATION_BRIDGE) {
        *count = 0;
        return STATUS_NOT_SUPPORTED;
    }
    if (modes != nullptr && *count == 0) {
        *count = 1;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The device does no processing of its own: every streaming pin carries the raw signal.
    if (modes != nullptr) modes[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
    *count = 1;
    return STATUS_SUCCESS;
}

// ---- Native DSD ----

STDMETHODIMP_(NTSTATUS) CAudioAdapter::SetDsdMode(USHORT mode) {
    PAGED_CODE();
    if (!IsDsdCapable()) return mode == 0 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    LockEngine();
    NTSTATUS status = STATUS_SUCCESS;
    if (mode != m_usbAudio.GetStreamMode()) {
        // The device switches transport only while nothing streams.
        status = m_engine.RunCount(kPlaybackDirection) != 0 || m_engine.RunCount(kCaptureDirection) != 0
                     ? STATUS_DEVICE_BUSY
                     : m_usbAudio.SetStreamMode(mode);
    }
    // Every format selection sends the adapter's mode again and streams its format.
    if (NT_SUCCESS(status)) m_dsdMode = mode;
    UnlockEngine();
    return status;
}

STDMETHODIMP_(BOOLEAN) CAudioAdapter::IsDsdSupported() { return IsDsdCapable() ? TRUE : FALSE; }
