// Audio streaming interfaces: the records and their alternate settings, the choice of data and
// feedback endpoints, pipe binding and the vendor stream-mode request.
#include "usb_audio_client.h"

#include "audio/audio_descriptors.h"
#include "audio/streaming_descriptors.h"
#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"
#include "usb/endpoint_attributes.h"

namespace {

// The general subtypes of interface and endpoint are both 1; callers tell them apart by the
// descriptor type byte.
constexpr UCHAR kSubtypeGeneral = 1;
constexpr UCHAR kSubtypeFormatType = 2;
constexpr UCHAR kSubtypeClassEndpointGeneral = 1;
// Also used as the upper bound for interface numbers, since both fit in a UCHAR.
constexpr ULONG kLastAlternateSetting = 0xFF;
constexpr UCHAR kStreamModeRequestType = 0x41;  // vendor, host to device, interface
constexpr UCHAR kStreamModeRequest = 0;
constexpr UCHAR kHighSpeedLargestInterval = 4;  // 2^3 microframes: one frame

bool IsClassSpecific(const UCHAR* descriptor, UCHAR type, UCHAR subtype) {
    // The type is checked first, then bLength >= 3, so the subtype byte is read only when it lies
    // inside the descriptor. The walk already guarantees the first two bytes.
    return descriptor[1] == type && descriptor[0] >= 3 && descriptor[2] == subtype;
}

const USB_ENDPOINT_DESCRIPTOR* AsEndpoint(const UCHAR* descriptor) {
    // Every caller passes a descriptor that passed EndpointComplete, so the seven bytes of the
    // standard layout lie within bLength.
    return reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(descriptor);
}

// The first whole endpoint descriptor of an alternate setting, or null.
const UCHAR* FirstEndpoint(const USB_INTERFACE_DESCRIPTOR* standard, const UCHAR* bound) {
    DescriptorWalk walk(reinterpret_cast<const UCHAR*>(standard), bound);
    // Skips the interface descriptor itself. The bound stops the search before the next interface
    // descriptor, so endpoints of other settings are never returned.
    walk.Next();
    while (const UCHAR* descriptor = walk.Next()) {
        if (descriptor[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && EndpointComplete(descriptor)) return descriptor;
    }
    return nullptr;
}

}  // namespace

StreamingInterface::StreamingInterface()
    : next(nullptr),
      interfaceNumber(0),
      capture(FALSE),
      alternateCount(0),
      currentAlternate(0),
      alternates(nullptr),
      terminal(nullptr),
      dataPipe(nullptr),
      frameBytes(0),
      nominalBytes(0),
      minimumBytes(0),
      maximumBytes(0),
      belowNominal(FALSE),
      feedbackPipe(nullptr),
      feedback{},
      sampleRate(0),
      streamMode(0) {
    // feedback{} only zeroes the lock, so the spin lock still has to be initialised before any
    // use.
    KeInitializeSpinLock(&feedback.lock);
}

// Only the array is freed. Its descriptor pointers point into the configuration descriptor and are
// not owned.
StreamingInterface::~StreamingInterface() { delete[] alternates; }

bool ReadAlternateFormat(const AlternateSetting& alternate, bool release2, AlternateFormat* format) {
    const UCHAR* general = alternate.general;
    const UCHAR* formatType = alternate.formatType;
    if (general == nullptr || formatType == nullptr) return false;
    *format = {};
    format->descriptorFormatType = formatType[3];
    if (release2) {
        // Release 2.0 takes the format type from the general descriptor, which may disagree with
        // formatType[3]. CarriesFormatTypeI checks both.
        format->formatType = general[5];
        format->formats = DescriptorDword(general, 6);
        format->channels = general[10];
        if (formatType[3] == kFormatTypeI) {
            // GeneralComplete and FormatTypeComplete for release 2.0 guarantee bytes 10 and 5
            // respectively. For example, bSubslotSize 3 gives 24 container bits.
            format->containerBits = formatType[4] * 8u;
            format->resolution = formatType[5];
        }
    } else {
        // Under release 1.0 both format type fields come from formatType[3], so CarriesFormatTypeI
        // reduces to a single test.
        format->formatType = formatType[3];
        format->formats = DescriptorWord(general, 5);
        if (format->formatType == kFormatTypeI) {
            format->channels = formatType[4];
            format->containerBits = formatType[5] * 8u;
            format->resolution = formatType[6];
        }
    }
    return true;
}

bool CarriesFormatTypeI(const AlternateFormat& format) {
    return format.formatType == kFormatTypeI && format.descriptorFormatType == kFormatTypeI;
}

void CUSBAudioCL::FreeStreamingInterfaces() {
    while (m_streamingInterfaces != nullptr) {
        StreamingInterface* next = m_streamingInterfaces->next;
        delete m_streamingInterfaces;
        m_streamingInterfaces = next;
    }
    m_streamingInterfaceCount = 0;
    // The playback and capture selections are cleared together with the list they were chosen
    // from.
    m_playback = nullptr;
    m_capture = nullptr;
}

NTSTATUS CUSBAudioCL::ParseStreamingInterfaces() {
    PAGED_CODE();
    // Starts from an empty list, which also releases whatever records a failed earlier call left
    // linked.
    FreeStreamingInterfaces();
    StreamingInterface* tail = nullptr;
    // Streaming interfaces follow the control interface with consecutive numbers.
    for (ULONG number = m_audioControlInterface->bInterfaceNumber + 1ul; number <= kLastAlternateSetting; ++number) {
        // The first number without an alternate setting 0 ends the scan. For example, with control
        // interface 0 and streaming interfaces 1, 2 and 4, only 1 and 2 are parsed.
        if (FindStreamingAlternate(UCHAR(number), 0) == nullptr) break;
        auto* record = new (g_driver.poolType, kDriverPoolTag) StreamingInterface();
        if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        record->interfaceNumber = UCHAR(number);
        const NTSTATUS status = ParseStreamingInterface(record);
        if (!NT_SUCCESS(status)) {
            BRK7_TRACE_ERROR(330, "streaming interface %u: 0x%08X", number, ULONG(status));
            // Only the failing record is deleted; records already linked stay in the list and in
            // the count.
            delete record;
            return status;
        }
        // Appending at the tail keeps the records in ascending interface number.
        if (tail == nullptr) {
            m_streamingInterfaces = record;
        } else {
            tail->next = record;
        }
        tail = record;
        ++m_streamingInterfaceCount;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::ParseStreamingInterface(StreamingInterface* record) {
    PAGED_CODE();
    const UCHAR* end = ConfigurationEnd(ConfigurationDescriptor());
    const UCHAR number = record->interfaceNumber;
    // Alternate setting 1 must exist and have a whole endpoint descriptor, because its first
    // endpoint decides the direction.
    const PUSB_INTERFACE_DESCRIPTOR streaming = FindStreamingAlternate(number, 1);
    if (streaming == nullptr) return STATUS_NOT_SUPPORTED;
    const UCHAR* firstEndpoint = streaming->bNumEndpoints != 0
                                     ? FirstEndpoint(streaming, NextInterfaceOrEnd(reinterpret_cast<const UCHAR*>(streaming), end))
                                     : nullptr;
    if (firstEndpoint == nullptr) return STATUS_NOT_SUPPORTED;
    // Bit 7 of the address set means an IN endpoint, which makes the interface a capture
    // interface.
    record->capture = (AsEndpoint(firstEndpoint)->bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0 ? TRUE : FALSE;

    // Alternate settings are numbered from 0 without gaps; counting stops at the first gap.
    ULONG count = 2;
    while (count <= kLastAlternateSetting && FindStreamingAlternate(number, UCHAR(count)) != nullptr) ++count;
    // The trailing () value-initialises the array, so every descriptor pointer stays null unless
    // it is found below.
    record->alternates = new (g_driver.poolType, kDriverPoolTag) AlternateSetting[count]();
    if (record->alternates == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    record->alternateCount = count;

    for (ULONG m = 0; m < count; ++m) {
        AlternateSetting& alternate = record->alternates[m];
        alternate.standard = FindStreamingAlternate(number, UCHAR(m));
        if (alternate.standard == nullptr) return STATUS_NOT_SUPPORTED;
        const auto* descriptorStart = reinterpret_cast<const UCHAR*>(alternate.standard);
        const UCHAR* bound = NextInterfaceOrEnd(descriptorStart, end);
        // A setting with no endpoints keeps only `standard`, so it has no format and no endpoints.
        if (alternate.standard->bNumEndpoints == 0) continue;
        ParseAlternateEndpoints(&alternate, bound);

        // The first general and format type descriptors; one too short for its fields counts as
        // absent, which keeps the alternate setting out of matching.
        bool generalSeen = false;
        bool formatTypeSeen = false;
        DescriptorWalk walk(descriptorStart, bound);
        walk.Next();
        // Once the first general or format type descriptor has been seen, any later one is
        // ignored, even if the first was too short.
        while (const UCHAR* descriptor = walk.Next()) {
            if (!generalSeen && IsClassSpecific(descriptor, kClassSpecificInterface, kSubtypeGeneral)) {
                generalSeen = true;
                if (GeneralComplete(descriptor, IsRelease2())) alternate.general = descriptor;
            } else if (!formatTypeSeen && IsClassSpecific(descriptor, kClassSpecificInterface, kSubtypeFormatType)) {
                formatTypeSeen = true;
                if (FormatTypeComplete(descriptor, IsRelease2())) alternate.formatType = descriptor;
            }
        }
        // The class-specific endpoint descriptor is searched for only after the data endpoint. The
        // first general one ends the search whether or not it is complete, so a short one leaves
        // classEndpoint null.
        if (alternate.dataEndpoint == nullptr) continue;
        DescriptorWalk endpointWalk(reinterpret_cast<const UCHAR*>(alternate.dataEndpoint), bound);
        endpointWalk.Next();
        while (const UCHAR* descriptor = endpointWalk.Next()) {
            if (!IsClassSpecific(descriptor, kClassSpecificEndpoint, kSubtypeClassEndpointGeneral)) continue;
            if (ClassEndpointComplete(descriptor)) alternate.classEndpoint = descriptor;
            break;
        }
    }
    return STATUS_SUCCESS;
}

void CUSBAudioCL::ParseAlternateEndpoints(AlternateSetting* alternate, const UCHAR* bound) {
    PAGED_CODE();
    // Only whole endpoint descriptors count toward bNumEndpoints. The loop ends after that many,
    // or earlier when the walk stops.
    const ULONG declared = alternate->standard->bNumEndpoints;
    ULONG seen = 0;
    DescriptorWalk walk(reinterpret_cast<const UCHAR*>(alternate->standard), bound);
    walk.Next();
    while (seen < declared) {
        const UCHAR* descriptor = walk.Next();
        if (descriptor == nullptr) break;
        if (descriptor[1] != USB_ENDPOINT_DESCRIPTOR_TYPE || !EndpointComplete(descriptor)) continue;
        ++seen;
        const USB_ENDPOINT_DESCRIPTOR* endpoint = AsEndpoint(descriptor);
        const UCHAR attributes = endpoint->bmAttributes;
        const bool intervalSupported = IsIntervalSupported(endpoint);
        // This device-wide flag is set by any feedback endpoint whose interval is unsupported, in
        // any alternate setting, and is never cleared here.
        if (IsFeedbackEndpoint(attributes) && !intervalSupported) m_unusableFeedback = TRUE;

        if (IsRelease2()) {
            // Release 2.0 takes the first data endpoint and the first feedback endpoint, each with
            // a supported interval, in any order.
            if (IsDataEndpoint(attributes) && intervalSupported) {
                if (alternate->dataEndpoint == nullptr) alternate->dataEndpoint = endpoint;
            } else if (IsFeedbackEndpoint(attributes) && intervalSupported && alternate->feedbackEndpoint == nullptr) {
                alternate->feedbackEndpoint = endpoint;
            }
            continue;
        }
        // Release 1.0: the data endpoint comes first and names its synchronisation endpoint
        // in bSynchAddress (9-byte audio endpoint layout only).
        if (seen == 1 && IsDataEndpoint(attributes)) alternate->dataEndpoint = endpoint;
        const auto* data = reinterpret_cast<const UCHAR*>(alternate->dataEndpoint);
        // The feedback endpoint must use sync type 0 and a supported interval, and its address
        // must equal byte 8 of the data endpoint (bSynchAddress). Only the first match is kept.
        if (alternate->feedbackEndpoint == nullptr && data != nullptr && intervalSupported &&
            EndpointSyncType(attributes) == 0 && EndpointHasSynchAddress(data) &&
            data[8] == endpoint->bEndpointAddress) {
            alternate->feedbackEndpoint = endpoint;
        }
    }
}

void CUSBAudioCL::NormalizePipeInterval(PUSBD_PIPE_INFORMATION pipe) const {
    if (pipe->PipeType != UsbdPipeTypeIsochronous) return;
    // At high speed bInterval is clamped to 1..4. For example, 0 becomes 1 and 6 becomes 4, which
    // is at most 8 microframes.
    if (IsHighSpeed()) {
        if (pipe->Interval == 0) pipe->Interval = 1;
        if (pipe->Interval > kHighSpeedLargestInterval) pipe->Interval = kHighSpeedLargestInterval;
    } else {
        pipe->Interval = 1;  // the host controller serves full-speed isochronous pipes every frame
    }
}

NTSTATUS CUSBAudioCL::BindStreamPipes(StreamingInterface* record) {
    PAGED_CODE();
    const AlternateSetting& alternate = record->Current();
    NTSTATUS status = STATUS_SUCCESS;
    const USB_ENDPOINT_DESCRIPTOR* endpoints[2] = {alternate.dataEndpoint, alternate.feedbackEndpoint};
    PUSBD_PIPE_INFORMATION* pipes[2] = {&record->dataPipe, &record->feedbackPipe};
    for (ULONG i = 0; i < 2; ++i) {
        *pipes[i] = nullptr;
        if (endpoints[i] == nullptr) continue;
        *pipes[i] = FindPipe(endpoints[i]->bEndpointAddress);
        if (*pipes[i] == nullptr) {
            BRK7_TRACE_ERROR(331, "interface %u: endpoint 0x%02X has no pipe", record->interfaceNumber,
                             endpoints[i]->bEndpointAddress);
            status = STATUS_NOT_SUPPORTED;
            // Continues so the other pipe is still bound. The failure is returned after both pipes
            // have been tried.
            continue;
        }
        NormalizePipeInterval(*pipes[i]);
    }
    // The capture stream is handed the new data pipe, which may be null.
    if (record == m_capture) SetCaptureStream(true, record->dataPipe);
    return status;
}

NTSTATUS CUSBAudioCL::BindPipes() {
    PAGED_CODE();
    NTSTATUS result = STATUS_SUCCESS;
    for (StreamingInterface* record = m_streamingInterfaces; record != nullptr; record = record->next) {
        const NTSTATUS status = BindStreamPipes(record);
        // Every interface is bound even after a failure, and the last failing status is returned.
        if (!NT_SUCCESS(status)) result = status;
    }
    return result;
}

NTSTATUS CUSBAudioCL::SwitchAlternate(StreamingInterface* record, ULONG alternate) {
    PAGED_CODE();
    // The alternate setting is selected on the device only when it differs. A failed selection
    // leaves currentAlternate and the pipes unchanged.
    if (alternate != record->currentAlternate) {
        const NTSTATUS status = SelectAlternate(record->interfaceNumber, UCHAR(alternate));
        if (!NT_SUCCESS(status)) return status;
        record->currentAlternate = alternate;
    }
    // The interface's pipe copies were replaced: every pipe pointer into them must be renewed.
    return BindPipes();
}

ULONG CUSBAudioCL::GetCurrentAlternate(ULONG direction) const {
    const StreamingInterface* record = StreamFor(direction);
    // Returns 0 when no interface serves that direction.
    return record != nullptr ? record->currentAlternate : 0;
}

NTSTATUS CUSBAudioCL::SetStreamMode(USHORT value) {
    PAGED_CODE();
    for (StreamingInterface* record = m_streamingInterfaces; record != nullptr; record = record->next) {
        // Sent in list order, stopping at the first failure. Earlier interfaces then keep the new
        // value and later ones the old, and each record stores only what its interface accepted.
        const NTSTATUS status = ClassOrVendorRequest(kStreamModeRequestType, kStreamModeRequest, value,
                                                     record->interfaceNumber, 0, nullptr);
        if (!NT_SUCCESS(status)) return status;
        record->streamMode = value;
    }
    return STATUS_SUCCESS;
}

USHORT CUSBAudioCL::GetStreamMode() const {
    // Reports the first interface's value, or 0 when there are no interfaces.
    return m_streamingInterfaces != nullptr ? m_streamingInterfaces->streamMode : 0;
}

NTSTATUS CUSBAudioCL::ReapplyStreamMode() {
    PAGED_CODE();
    for (StreamingInterface* record = m_streamingInterfaces; record != nullptr; record = record->next) {
        // Resends each record's own last accepted value, which may differ between interfaces after
        // a partial SetStreamMode. Stops at the first failure.
        const NTSTATUS status = ClassOrVendorRequest(kStreamModeRequestType, kStreamModeRequest, record->streamMode,
                                                     record->interfaceNumber, 0, nullptr);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}
