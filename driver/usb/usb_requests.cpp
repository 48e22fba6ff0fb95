// The blocking requests: URB submission, descriptor and string reads, class and vendor control
// requests, pipe abort and reset. Each request has its own event, status block and URB, so the
// calls are reentrant; none times out and none is retried.
#include "usb_client.h"

#include "base/driver_trace.h"
#include "usb/usb_status_names.h"
#include "usb/usb_string.h"

namespace {

// In bmRequestType, bits 6..5 give the type, bits 4..0 the recipient and bit 7 the direction;
// standard requests (type 0) and type 0x60 are refused below.
constexpr UCHAR kRequestTypeMask = 0x60;
constexpr UCHAR kRequestTypeClass = 0x20;
constexpr UCHAR kRequestTypeVendor = 0x40;
constexpr UCHAR kRecipientMask = 0x1F;
constexpr UCHAR kDirectionIn = 0x80;

// URB functions of class and vendor requests, by recipient (bmRequestType bits 4..0).
struct VendorClassFunctions {
    USHORT classFunction;
    USHORT vendorFunction;
};
// Indexed by recipient 0 to 3 (device, interface, endpoint, other); ClassOrVendorRequest refuses
// any higher recipient before indexing.
const VendorClassFunctions kVendorClassFunctions[] = {
    {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_VENDOR_DEVICE},
    {URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_VENDOR_INTERFACE},
    {URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_VENDOR_ENDPOINT},
    {URB_FUNCTION_CLASS_OTHER, URB_FUNCTION_VENDOR_OTHER},
};

constexpr ULONG kStringHeaderBytes = 2;
constexpr ULONG kStringProbeBytes = 4;  // header and the first character

}  // namespace

// Sends an internal device control (the TRUE argument) to m_targetDevice with the two arguments in
// the next stack location. The event and status block live on this stack frame, so a pending
// request must be waited for before returning, and only then does ioStatus hold the final status.
NTSTATUS CUSBCL::SendInternalRequest(ULONG ioControlCode, PVOID argument1, PVOID argument2) {
    PAGED_CODE();
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildDeviceIoControlRequest(ioControlCode, m_targetDevice, nullptr, 0, nullptr, 0,
                                             TRUE, &done, &ioStatus);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Others.Argument1 = argument1;
    next->Parameters.Others.Argument2 = argument2;
    NTSTATUS status = IoCallDriver(m_targetDevice, irp);
    if (status == STATUS_PENDING) {
        // No time-out: a request the device holds is the engine's to abort, not ours.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

NTSTATUS CUSBCL::SubmitUrb(PURB urb) {
    PAGED_CODE();
    // The URB travels as Argument1; the returned status is the request's, and the URB's own USBD
    // status is only traced.
    const NTSTATUS status = SendInternalRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, urb, nullptr);
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(220, "URB function 0x%02X failed: 0x%08X, %s", urb->UrbHeader.Function,
                         ULONG(status), UsbdStatusName(urb->UrbHeader.Status));
    }
    return status;
}

// Example: requestType 0xA1 gives type 0x20 (class), recipient 1 (interface) and the IN bit, so
// the URB is URB_FUNCTION_CLASS_INTERFACE reading into buffer. When transferred is given, it stays
// 0 on every failure.
NTSTATUS CUSBCL::ClassOrVendorRequest(UCHAR requestType, UCHAR request, USHORT value, USHORT index,
                                      USHORT length, PVOID buffer, PULONG transferred) {
    PAGED_CODE();
    if (transferred != nullptr) *transferred = 0;
    const UCHAR type = requestType & kRequestTypeMask;
    const UCHAR recipient = requestType & kRecipientMask;
    if (type != kRequestTypeClass && type != kRequestTypeVendor) return STATUS_INVALID_PARAMETER;
    if (recipient >= ARRAYSIZE(kVendorClassFunctions)) return STATUS_INVALID_PARAMETER;
    if (length != 0 && buffer == nullptr) return STATUS_INVALID_PARAMETER;

    URB urb = {};
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& control = urb.UrbControlVendorClassRequest;
    control.Hdr.Length = sizeof(control);
    control.Hdr.Function = type == kRequestTypeClass ? kVendorClassFunctions[recipient].classFunction
                                                     : kVendorClassFunctions[recipient].vendorFunction;
    control.TransferFlags = (requestType & kDirectionIn) ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
    control.TransferBufferLength = length;
    control.TransferBuffer = buffer;
    control.Request = request;
    control.Value = value;
    control.Index = index;
    const NTSTATUS status = SubmitUrb(&urb);
    // The bus reports the bytes that moved; never more than the buffer holds.
    if (NT_SUCCESS(status) && transferred != nullptr) {
        *transferred = control.TransferBufferLength < length ? control.TransferBufferLength : length;
    }
    return status;
}

// Packs the entity addressing into the setup packet as wValue = selector << 8 | channel and wIndex
// = entity << 8 | the audio control interface. Example: selector 2, channel 1 and entity 5 on
// interface 0 give wValue 0x0201 and wIndex 0x0500.
NTSTATUS CUSBCL::EntityRequest(UCHAR requestType, UCHAR request, UCHAR controlSelector, UCHAR channel,
                               UCHAR entityId, USHORT length, PVOID buffer, PULONG transferred) {
    PAGED_CODE();
    if (transferred != nullptr) *transferred = 0;
    if (!m_hasAudioControlInterface) return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS status =
        ClassOrVendorRequest(requestType, request, USHORT(controlSelector << 8 | channel),
                             USHORT(entityId << 8 | m_audioControlInterface), length, buffer, transferred);
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(221, "entity %u request 0x%02X/0x%02X, selector %u, channel %u: 0x%08X",
                         entityId, requestType, request, controlSelector, channel, ULONG(status));
    }
    return status;
}

// bytesTransferred must not be null: it is written on every path, with the bytes the bus reports
// on success and 0 on failure.
NTSTATUS CUSBCL::GetDescriptor(UCHAR descriptorType, UCHAR index, USHORT languageId, PVOID buffer,
                               ULONG length, PULONG bytesTransferred) {
    PAGED_CODE();
    URB urb = {};
    _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb.UrbControlDescriptorRequest;
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.TransferBufferLength = length;
    request.TransferBuffer = buffer;
    request.Index = index;
    request.DescriptorType = descriptorType;
    request.LanguageId = languageId;
    const NTSTATUS status = SubmitUrb(&urb);
    *bytesTransferred = NT_SUCCESS(status) ? request.TransferBufferLength : 0;
    return status;
}

// m_languageTable holds string descriptor 0: bLength, bDescriptorType, then 16-bit little-endian
// IDs. Example: bytes 6, 3, 0x34, 0x12, 0x78, 0x56 list 0x1234 and 0x5678. languageId 0 stands for
// the first ID and is accepted whenever the table holds at least one.
bool CUSBCL::IsLanguageSupported(USHORT languageId) const {
    if (m_languageTable == nullptr) return false;
    // The table's own bLength, but never past what was read.
    ULONG tableBytes = m_languageTable[0];
    if (tableBytes > m_languageTableBytes) tableBytes = m_languageTableBytes;
    if (tableBytes < 4) return false;
    if (languageId == 0) return true;
    for (ULONG offset = kStringHeaderBytes; offset + 2 <= tableBytes; offset += 2) {
        if (USHORT(m_languageTable[offset] | m_languageTable[offset + 1] << 8) == languageId) return true;
    }
    return false;
}

NTSTATUS CUSBCL::GetStringDescriptor(UCHAR index, CUSBString* string, USHORT languageId) {
    PAGED_CODE();
    // Index 0 addresses the language table, not a string. IsLanguageSupported also ensures the
    // table has at least 4 bytes, so reading bytes 2 and 3 next stays inside it.
    if (index == 0 || !IsLanguageSupported(languageId)) return STATUS_INVALID_DEVICE_REQUEST;
    if (languageId == 0) languageId = USHORT(m_languageTable[2] | m_languageTable[3] << 8);

    // A device may send fewer bytes than asked: an empty string is its two header bytes alone.
    UCHAR probe[kStringProbeBytes] = {};
    ULONG bytes = 0;
    NTSTATUS status = GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, index, languageId, probe, sizeof(probe), &bytes);
    if (!NT_SUCCESS(status)) {
        string->Clear();
        return status;
    }
    // A bLength of 2 or 3 holds no whole character and yields an empty string with success. The
    // probe starts zeroed, so a reply of no bytes reads as bLength 0 and ends the same way.
    const ULONG descriptorLength = probe[0];
    if (descriptorLength < kStringProbeBytes) {
        string->Clear();
        return STATUS_SUCCESS;
    }
    // An odd bLength drops its half character: bLength 11 gives 4 characters and a 10-byte
    // request.
    const ULONG characters = (descriptorLength - kStringHeaderBytes) / 2;
    const ULONG size = 2 * characters + kStringHeaderBytes;
    status = string->Allocate(size);
    if (!NT_SUCCESS(status)) return status;
    status = GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, index, languageId, string->Buffer(), size, &bytes);
    if (!NT_SUCCESS(status)) {
        string->Clear();
        return status;
    }
    // A second answer shorter than the first promised holds only the characters that came.
    string->Truncate(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBCL::GetSerialNumber(CUSBString* string, USHORT languageId) {
    PAGED_CODE();
    // An iSerialNumber of 0 means the device names no serial-number string.
    if (m_deviceDescriptor.iSerialNumber == 0) return STATUS_INVALID_DEVICE_REQUEST;
    return GetStringDescriptor(m_deviceDescriptor.iSerialNumber, string, languageId);
}

NTSTATUS CUSBCL::AbortPipe(const USBD_PIPE_INFORMATION* pipe) {
    return SubmitPipeRequest(URB_FUNCTION_ABORT_PIPE, pipe);
}

NTSTATUS CUSBCL::ResetPipe(const USBD_PIPE_INFORMATION* pipe) {
    return SubmitPipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe);
}

// The IRQL is tested at run time instead of asserted, so a call above PASSIVE_LEVEL returns
// STATUS_UNSUCCESSFUL without submitting anything. A pipe without a handle is refused before that.
NTSTATUS CUSBCL::SubmitPipeRequest(USHORT function, const USBD_PIPE_INFORMATION* pipe) {
    if (pipe == nullptr || pipe->PipeHandle == nullptr) return STATUS_INVALID_PARAMETER;
    // Called from completion paths too; a blocking request is impossible there.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;
    URB urb = {};
    urb.UrbPipeRequest.Hdr.Length = sizeof(urb.UrbPipeRequest);
    urb.UrbPipeRequest.Hdr.Function = function;
    urb.UrbPipeRequest.PipeHandle = pipe->PipeHandle;
    return SubmitUrb(&urb);
}
