// The adapter's power management, called by the framework for the device's power requests.
#include "core/audio_adapter.h"

#include "base/driver_trace.h"

STDMETHODIMP_(void) CAudioAdapter::PowerChangeState(POWER_STATE newState) {
    PAGED_CODE();
    const ULONG state = newState.DeviceState;
    if (state == m_powerState) return;
    if (state == PowerDeviceD0) {
        m_powerState = state;
        // The device may have lost its interface settings and its transport mode while it was
        // off: streams start again from the zero-bandwidth setting, and a DSD-capable device
        // hears its mode again.
        LockEngine();
        CloseUsbStream(kPlaybackDirection);
        CloseUsbStream(kCaptureDirection);
        if (IsDsdCapable()) {
            const NTSTATUS status = m_usbAudio.SetStreamMode(m_dsdMode);
            if (!NT_SUCCESS(status)) BRK7_TRACE_ERROR(55, "resending DSD mode %u failed: 0x%08X", m_dsdMode, ULONG(status));
        }
        UnlockEngine();
    } else if (state >= PowerDeviceD1 && state <= PowerDeviceD3) {
        m_powerState = state;
    }
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::QueryPowerChangeState(POWER_STATE newStateQuery) { return STATUS_SUCCESS; }

STDMETHODIMP_(NTSTATUS) CAudioAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) {
    if (capabilities != nullptr) capabilities->SurpriseRemovalOK = TRUE;
    return STATUS_SUCCESS;
}
