// Adapter initialisation at device start: the device objects, the hardware key, the USB audio
// function, the per-device settings and the sample rate, then the adapter joins the list of
// started adapters.
#include "core/audio_adapter.h"

#include "base/driver_globals.h"
#include "base/driver_settings.h"
#include "base/driver_trace.h"

namespace {

// IRPs the USB layer keeps ready for the streaming transfers.
constexpr ULONG kUsbIrpCount = 16;
// The device's default language.
constexpr USHORT kDefaultLanguage = 0;

}  // namespace

STDMETHODIMP_(NTSTATUS) CAudioAdapter::Init(PDEVICE_OBJECT physicalDeviceObject,
                                            PDEVICE_OBJECT functionalDeviceObject) {
    PAGED_CODE();
    if (physicalDeviceObject == nullptr || functionalDeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
    // Whatever succeeds here is given back by the destructor, so every failure just returns.
    m_physicalDevice = physicalDeviceObject;
    m_functionalDevice = functionalDeviceObject;
    m_amdWorkaround = FALSE;
    m_powerState = PowerDeviceD0;
    m_privateChannelGate.Initialize(true);

    NTSTATUS status = IoOpenDeviceRegistryKey(m_physicalDevice, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &m_hardwareKey);
    if (!NT_SUCCESS(status)) {
        m_hardwareKey = nullptr;
        BRK7_TRACE_ERROR(21, "opening the hardware key failed: 0x%08X", ULONG(status));
        return status;
    }
    status = m_usbAudio.Initialize(m_physicalDevice, m_functionalDevice, kUsbIrpCount);
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(22, "the USB audio function did not initialise: 0x%08X", ULONG(status));
        return status;
    }
    // Before this device's Performance values are read: its capture pipeline keeps the size in
    // force until now.
    status = m_engine.Initialize(&m_usbAudio, this, m_functionalDevice);
    if (!NT_SUCCESS(status)) return status;
    EvaluateControllerWorkaround();
    status = m_usbAudio.Configure();
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(23, "configuring the device failed: 0x%08X", ULONG(status));
        return status;
    }
    // No serial number, no language to read it in, or a device that refuses to tell: the
    // private channel reports an empty one and the device works all the same.
    status = m_usbAudio.GetSerialNumber(&m_serialNumber, kDefaultLanguage);
    if (status == STATUS_INSUFFICIENT_RESOURCES) return status;
    if (!NT_SUCCESS(status)) {
        if (status != STATUS_INVALID_DEVICE_REQUEST) {
            BRK7_TRACE_ERROR(24, "reading the serial number failed: 0x%08X", ULONG(status));
        }
        m_serialNumber.Clear();
    }

    DetermineDsdCapability();
    ReadDumpCaptureFlag();
    SettleDirectionsAndPerformance();
    status = SettleSampleRate();
    if (!NT_SUCCESS(status)) return status;

    CDriverSettings& settings = *g_driver.settings;
    // Kernel mutexes nest for their owner: WaveFormat takes the same mutex again.
    KeWaitForSingleObject(&settings.m_mutex, Executive, KernelMode, FALSE, nullptr);
    ApplyWaveFormat(settings.WaveFormat());
    InsertTailList(&settings.m_adapters, &m_settingsLink.entry);
    KeReleaseMutex(&settings.m_mutex, FALSE);
    BRK7_TRACE_INFO(25, "adapter %p started: rate %u, output-only %u, DSD %u", this, m_currentSampleRate,
                    ULONG(m_outputOnly), ULONG(m_dsdCapable));
    return STATUS_SUCCESS;
}
