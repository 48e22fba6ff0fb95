// The per-device settings read at device start, from the device's hardware key and from the
// machine-wide Performance key, and what they decide: the host-controller workaround, native
// DSD, the playback packet dump, the direction flags with the transfer pipeline sizes, and the
// sample rate the device starts at.
#include "core/audio_adapter.h"

#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "base/registry_layout.h"
#include "base/registry_value.h"

namespace {

const WCHAR kForceAmdChipsetValue[] = WIDE(BRK7_FORCE_AMD_CHIPSET_VALUE);
const WCHAR kDsdNativeModeValue[] = WIDE(BRK7_DSD_NATIVE_MODE_VALUE);
const WCHAR kDumpCaptureValue[] = WIDE(BRK7_DUMP_CAPTURE_VALUE);
const WCHAR kSampleRateValue[] = WIDE(BRK7_SAMPLE_RATE_VALUE);
const WCHAR kPerformanceKey[] = WIDE("\\Registry\\Machine\\" BRK7_PERFORMANCE_KEY);
const WCHAR kParam1Value[] = WIDE(BRK7_PARAM1_VALUE);
const WCHAR kParam2Value[] = WIDE(BRK7_PARAM2_VALUE);
const WCHAR kParam3Value[] = WIDE(BRK7_PARAM3_VALUE);
const WCHAR kParam4Value[] = WIDE(BRK7_PARAM4_VALUE);

// Host controllers whose isochronous scheduling needs longer playback transfers: AMD's OHCI
// controllers (PCI vendor 0x1022, generic OHCI flavour) and everything under ATI's vendor id.
constexpr ULONG kAmdPciVendor = 0x1022;
constexpr ULONG kAtiPciVendor = 0x1002;
constexpr ULONG kOhciGenericFlavor = 100;
// What the workaround sets: bus frames per playback transfer and playback transfers in flight.
constexpr ULONG kAmdPlaybackFrames = 2;
constexpr ULONG kAmdPlaybackTransfers = 3;
// Output-only devices play at most this many bus frames per transfer.
constexpr ULONG kOutputOnlyMaxFrames = 4;
// Bus frames per transfer that the registry can choose, and the transfers in flight it can ask.
constexpr ULONG kRegistryTransferFrames = 1;
constexpr ULONG kMaxTransfersInFlight = 8;

// One value of a Performance pair: absent keeps the default; a value that is not a four-byte
// REG_DWORD makes the whole pair keep its defaults (false).
bool ReadPerformanceValue(HANDLE key, PCWSTR name, ULONG* value) {
    PAGED_CODE();
    const NTSTATUS status = ReadDwordValue(key, name, value);
    return NT_SUCCESS(status) || status == STATUS_OBJECT_NAME_NOT_FOUND;
}

// One (frames per transfer, transfers in flight) pair of the Performance key, with the values in
// effect as defaults. Nothing is read unless the defaults are the plain ones (1 frame, 1 to 8
// transfers): that keeps the host-controller workaround's pair in place.
void ReadPerformancePair(HANDLE key, PCWSTR framesName, PCWSTR transfersName, ULONG* frames, ULONG* transfers) {
    PAGED_CODE();
    if (*frames != kRegistryTransferFrames || *transfers < 1 || *transfers > kMaxTransfersInFlight) return;
    ULONG readFrames = *frames;
    ULONG readTransfers = *transfers;
    if (!ReadPerformanceValue(key, framesName, &readFrames) || !ReadPerformanceValue(key, transfersName, &readTransfers)) {
        return;
    }
    // The transfer length is fixed at one frame whatever the key asks; 0 means the default.
    if (readFrames != 0) *frames = kRegistryTransferFrames;
    if (readTransfers != 0) *transfers = readTransfers > kMaxTransfersInFlight ? kMaxTransfersInFlight : readTransfers;
}

}  // namespace

void CAudioAdapter::EvaluateControllerWorkaround() {
    PAGED_CODE();
    USB_CONTROLLER_INFO_0 controller = {};
    const NTSTATUS status = m_usbAudio.GetControllerInfo(&controller);
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(30, "host controller identity unknown: 0x%08X", ULONG(status));
        return;
    }
    ULONG force = 0;
    if (!NT_SUCCESS(ReadDwordValue(m_hardwareKey, kForceAmdChipsetValue, &force))) force = kDefaultForceAmdChipset;
    const bool amdController = (controller.PciVendorId == kAmdPciVendor &&
                                ULONG(controller.ControllerFlavor) == kOhciGenericFlavor) ||
                               controller.PciVendorId == kAtiPciVendor;
    const bool bothDirections = m_usbAudio.CaptureStream() != nullptr && m_usbAudio.PlaybackStream() != nullptr;
    m_amdWorkaround = bothDirections && (force != 0 || amdController) ? TRUE : FALSE;
    BRK7_TRACE_INFO(31, "host controller %04X:%04X flavour %u: workaround %u", controller.PciVendorId,
                    controller.PciDeviceId, ULONG(controller.ControllerFlavor), ULONG(m_amdWorkaround));
}

void CAudioAdapter::DetermineDsdCapability() {
    PAGED_CODE();
    ULONG value = 0;
    if (NT_SUCCESS(ReadDwordValue(m_hardwareKey, kDsdNativeModeValue, &value))) {
        m_dsdCapable = value != 0 ? 1 : 0;
    } else {
        // Devices with native DSD answer the stream-mode request; switching it off is harmless.
        m_dsdCapable = NT_SUCCESS(m_usbAudio.SetStreamMode(0)) ? 1 : 0;
    }
    m_dsdMode = 0;
}

void CAudioAdapter::ReadDumpCaptureFlag() {
    PAGED_CODE();
    ULONG value = 0;
    if (NT_SUCCESS(ReadDwordValue(m_hardwareKey, kDumpCaptureValue, &value))) g_driver.dumpCaptureFlag = LONG(value);
}

void CAudioAdapter::SettleDirectionsAndPerformance() {
    PAGED_CODE();
    const bool capture = m_usbAudio.CaptureStream() != nullptr;
    const bool playback = m_usbAudio.PlaybackStream() != nullptr;
    PerformanceValues& performance = g_driver.performance;
    if (capture && playback) {
        m_outputOnly = FALSE;
        if (m_amdWorkaround) {
            performance.param1 = kAmdPlaybackFrames;
            performance.param2 = kAmdPlaybackTransfers;
        }
    } else if (playback) {
        m_outputOnly = TRUE;
        if (performance.param1 > kOutputOnlyMaxFrames) performance.param1 = kOutputOnlyMaxFrames;
    }
    // Driver-wide: what one device start reads stays in force for every device. Without the
    // key the defaults stay.
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, kPerformanceKey);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return;
    ReadPerformancePair(key, kParam1Value, kParam2Value, &performance.param1, &performance.param2);
    ReadPerformancePair(key, kParam3Value, kParam4Value, &performance.param3, &performance.param4);
    ZwClose(key);
}

NTSTATUS CAudioAdapter::SettleSampleRate() {
    PAGED_CODE();
    if (!HasFixedRate()) {
        m_currentSampleRate = 0;
        return STATUS_SUCCESS;
    }
    ULONG rate = 0;
    NTSTATUS status = ReadDwordValue(m_hardwareKey, kSampleRateValue, &rate);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        rate = kDefaultSampleRate;
        status = WriteDwordValue(m_hardwareKey, kSampleRateValue, rate);
        if (!NT_SUCCESS(status)) {
            BRK7_TRACE_ERROR(32, "storing the default SampleRate failed: 0x%08X", ULONG(status));
            return status;
        }
    } else if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(33, "reading SampleRate failed: 0x%08X", ULONG(status));
        return status;
    }
    status = m_usbAudio.IsDeviceSampleRateSupported(rate);
    if (status == STATUS_INVALID_PARAMETER) {
        ULONG lowest = 0;
        ULONG highest = 0;
        const ULONG stored = rate;
        rate = NT_SUCCESS(GetRateRange(&lowest, &highest)) ? lowest : kDefaultSampleRate;
        const NTSTATUS written = WriteDwordValue(m_hardwareKey, kSampleRateValue, rate);
        BRK7_TRACE_INFO(34, "SampleRate %u unsupported, using %u (stored: 0x%08X)", stored, rate, ULONG(written));
    } else if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(35, "validating SampleRate %u failed: 0x%08X", rate, ULONG(status));
        return status;
    }
    status = m_usbAudio.SetDeviceSampleRate(rate);
    if (!NT_SUCCESS(status)) BRK7_TRACE_ERROR(36, "programming the clock at %u failed: 0x%08X", rate, ULONG(status));
    m_currentSampleRate = rate;
    return STATUS_SUCCESS;
}
