// CUSBCL's life: construction, start (descriptors, client handle, bus queries) and teardown.
#include "usb_client.h"

#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"
#include "usb/transfer_context.h"

namespace {

// Number of pooled IRPs when Initialize is given a count of 0.
constexpr ULONG kDefaultIrpCount = 10;
// The client handle's own allocations carry this tag ("afti").
constexpr ULONG kClientHandlePoolTag = 0x69746661;

}  // namespace

// Every pointer starts null and every flag false, so the destructor can run after a failed or
// skipped Initialize and release only what was acquired.
CUSBCL::CUSBCL()
    : m_clientHandle(nullptr),
      m_highSpeed(FALSE),
      m_deviceDescriptor{},
      m_configurationDescriptor(nullptr),
      m_targetDevice(nullptr),
      m_ownDevice(nullptr),
      m_configurationHandle(nullptr),
      m_tableLock{},
      m_interfaceCount(0),
      m_interfaces(nullptr),
      m_languageTable(nullptr),
      m_languageTableBytes(0),
      m_busInterface{},
      m_transferContexts{},
      m_transferContextsStatus(STATUS_UNSUCCESSFUL),
      m_irpPool(),
      m_audioControlInterface(0),
      m_hasAudioControlInterface(false),
      m_hasCaptureStream(false),
      m_captureDataPipe(nullptr) {
    // The mutex is ready before Initialize because the destructor takes it even when nothing was
    // ever configured.
    KeInitializeMutex(&m_tableLock, 0);
    // A failure here is reported by Initialize.
    m_transferContextsStatus = ExInitializeLookasideListEx(&m_transferContexts, nullptr, nullptr, g_driver.poolType,
                                                           0, sizeof(UsbTransferContext), kDriverPoolTag, 0);
}

// The client handle is closed before the IRPs and buffers are freed. The lookaside list is deleted
// only when its initialisation succeeded, because a failed list was never created.
CUSBCL::~CUSBCL() {
    if (m_clientHandle != nullptr) USBD_CloseHandle(m_clientHandle);
    m_irpPool.FreeAll();
    AcquireTableLock();
    FreeInterfaceTable();
    ReleaseTableLock();
    if (m_configurationDescriptor != nullptr) ExFreePoolWithTag(m_configurationDescriptor, kDriverPoolTag);
    if (m_languageTable != nullptr) ExFreePoolWithTag(m_languageTable, kDriverPoolTag);
    ReleaseBusInterface();
    if (NT_SUCCESS(m_transferContextsStatus)) ExDeleteLookasideListEx(&m_transferContexts);
}

// Refuses to start with the constructor's status when the context list could not be created. The
// IRP pool is filled first and is not emptied on a later failure here; the destructor frees it.
NTSTATUS CUSBCL::Initialize(PDEVICE_OBJECT target, PDEVICE_OBJECT ownDevice, ULONG irpCount) {
    PAGED_CODE();
    if (!NT_SUCCESS(m_transferContextsStatus)) return m_transferContextsStatus;
    m_targetDevice = target;
    m_ownDevice = ownDevice;
    // Each IRP gets the target's stack size so it has a location for every driver below. An
    // irpCount of 0, for example, fills 10 IRPs.
    m_irpPool.Fill(target->StackSize, irpCount == 0 ? kDefaultIrpCount : irpCount);

    NTSTATUS status = USBD_CreateHandle(ownDevice, target, USBD_CLIENT_CONTRACT_VERSION_602,
                                        kClientHandlePoolTag, &m_clientHandle);
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(200, "USBD_CreateHandle failed: 0x%08X", ULONG(status));
        // Nulled so the destructor does not close a handle that was never created.
        m_clientHandle = nullptr;
        return status;
    }
    // Each query runs only when the one before it succeeded, so the first failing status is what
    // Initialize returns.
    status = GetBusInterface();
    if (NT_SUCCESS(status)) status = QueryDeviceSpeed();
    if (NT_SUCCESS(status)) status = ReadDescriptors();
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(201, "USB start failed: 0x%08X", ULONG(status));
        // The handle is closed here at once. Descriptors already stored by ReadDescriptors stay
        // until the destructor frees them.
        USBD_CloseHandle(m_clientHandle);
        m_clientHandle = nullptr;
        return status;
    }
    BRK7_TRACE_INFO(202, "USB device %04X:%04X, bcdUSB %04X, %s speed", VendorId(), ProductId(),
                    UsbRelease(), IsHighSpeed() ? "high" : "full");
    return STATUS_SUCCESS;
}

// The device descriptor must come back whole. A short answer is refused rather than leaving the
// vendor, product and serial-index fields zero.
NTSTATUS CUSBCL::ReadDescriptors() {
    PAGED_CODE();
    ULONG bytes = 0;
    NTSTATUS status = GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &m_deviceDescriptor,
                                    sizeof(m_deviceDescriptor), &bytes);
    if (!NT_SUCCESS(status)) return status;
    if (bytes != sizeof(m_deviceDescriptor)) {
        BRK7_TRACE_ERROR(203, "device descriptor: %u bytes", bytes);
        return STATUS_NOT_SUPPORTED;
    }
    status = ReadConfigurationDescriptor();
    if (!NT_SUCCESS(status)) return status;
    return ReadLanguageTable();
}

// Reads the set twice: first only the header, to learn wTotalLength, then the whole set into a
// block of that size. For wTotalLength 100 the block is 100 bytes, and the second read must return
// 100 bytes whose header still says 100.
NTSTATUS CUSBCL::ReadConfigurationDescriptor() {
    PAGED_CODE();
    USB_CONFIGURATION_DESCRIPTOR header = {};
    ULONG bytes = 0;
    NTSTATUS status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &header, sizeof(header), &bytes);
    if (!NT_SUCCESS(status)) return status;
    const ULONG totalLength = header.wTotalLength;
    // A set shorter than its own header would leave the fields everyone reads outside the block.
    if (bytes != sizeof(header) || totalLength < sizeof(header)) {
        BRK7_TRACE_ERROR(204, "configuration header: %u bytes, wTotalLength %u", bytes, totalLength);
        return STATUS_NOT_SUPPORTED;
    }
    auto* set = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePoolWithTag(g_driver.poolType, totalLength, kDriverPoolTag));
    if (set == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(set, totalLength);
    status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, set, totalLength, &bytes);
    // The descriptor parsers walk wTotalLength bytes of the stored set: a device that changes
    // its answer between the two reads must not make them walk past the block.
    if (NT_SUCCESS(status) && (bytes != totalLength || set->wTotalLength != totalLength)) {
        BRK7_TRACE_ERROR(205, "configuration set: %u of %u bytes, wTotalLength now %u", bytes,
                         totalLength, ULONG(set->wTotalLength));
        status = STATUS_NOT_SUPPORTED;
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(set, kDriverPoolTag);
        return status;
    }
    // Only a fully checked set replaces the stored one. After any failure above, the previous set,
    // if any, stays.
    if (m_configurationDescriptor != nullptr) ExFreePoolWithTag(m_configurationDescriptor, kDriverPoolTag);
    m_configurationDescriptor = set;
    return STATUS_SUCCESS;
}

// Uses the same two-step read as the configuration set, keyed by bLength in byte 0 of string
// descriptor 0. A bLength of 6, for example, is the 2-byte header plus two 16-bit language IDs.
NTSTATUS CUSBCL::ReadLanguageTable() {
    PAGED_CODE();
    UCHAR header[4] = {};
    ULONG bytes = 0;
    NTSTATUS status = GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, header, sizeof(header), &bytes);
    if (!NT_SUCCESS(status)) return status;
    const ULONG tableBytes = header[0];
    // bLength below 2 would not even cover the header the table is read by.
    if (bytes != sizeof(header) || tableBytes < 2) {
        BRK7_TRACE_ERROR(206, "language table header: %u bytes, bLength %u", bytes, tableBytes);
        return STATUS_NOT_SUPPORTED;
    }
    auto* table = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_driver.poolType, tableBytes, kDriverPoolTag));
    if (table == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(table, tableBytes);
    status = GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, table, tableBytes, &bytes);
    if (NT_SUCCESS(status) && bytes != tableBytes) {
        BRK7_TRACE_ERROR(207, "language table: %u of %u bytes", bytes, tableBytes);
        status = STATUS_NOT_SUPPORTED;
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(table, kDriverPoolTag);
        return status;
    }
    if (m_languageTable != nullptr) ExFreePoolWithTag(m_languageTable, kDriverPoolTag);
    m_languageTable = table;
    // The length is stored beside the table so that readers walk no more than LanguageTableBytes
    // bytes.
    m_languageTableBytes = tableBytes;
    return STATUS_SUCCESS;
}

void CUSBCL::SetAudioControlInterface(UCHAR interfaceNumber) {
    m_audioControlInterface = interfaceNumber;
    m_hasAudioControlInterface = true;
}

// A stream marked absent always stores a null pipe, whatever `dataPipe` holds.
void CUSBCL::SetCaptureStream(bool present, PUSBD_PIPE_INFORMATION dataPipe) {
    m_hasCaptureStream = present;
    m_captureDataPipe = present ? dataPipe : nullptr;
}
