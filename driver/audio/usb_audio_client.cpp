// CUSBAudioCL's life and discovery: the audio control interface and its entities, the link
// from each streaming interface to its terminal, stream selection, and the configuration.
#include "usb_audio_client.h"

#include "audio/audio_descriptors.h"
#include "audio/audio_device_rows.h"
#include "audio/audio_terminal.h"
#include "audio/streaming_descriptors.h"
#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"
#include "usb/endpoint_attributes.h"

namespace {

// The class searched for is the vendor-specific class instead of the audio class when the device's
// row flags ask for it (see AudioFunctionClass).
constexpr UCHAR kAudioInterfaceClass = 0x01;
constexpr UCHAR kVendorSpecificClass = 0xFF;
constexpr UCHAR kAudioControlSubclass = 0x01;
// Only this bcdADC value selects the release 2.0 layout; every other value is read as release 1.0.
constexpr USHORT kAudioClassRelease2 = 0x0200;
// The header's fields read: bcdADC (3-4) and wTotalLength, at 5-6 under release 1.0 and 6-7
// under release 2.0 (after bCategory).
constexpr ULONG kHeaderReleaseBytes = 5;
// Minimum header lengths per release, so that wTotalLength lies inside the descriptor: bytes 5-6
// need 7 bytes, and bytes 6-7 need 8.
constexpr ULONG kHeaderBytes1 = 7;
constexpr ULONG kHeaderBytes2 = 8;

}  // namespace

// Every pointer and flag starts empty until Initialize; the service interval starts at one bus
// interval per packet.
CUSBAudioCL::CUSBAudioCL()
    : m_rowFlags(0),
      m_release2(FALSE),
      m_audioControlInterface(nullptr),
      m_entities(),
      m_streamingInterfaceCount(0),
      m_streamingInterfaces(nullptr),
      m_playback(nullptr),
      m_capture(nullptr),
      m_implicitFeedback(FALSE),
      m_unusableFeedback(FALSE),
      m_currentSampleRate(0),
      m_patternRow(nullptr),
      m_patternPosition(0),
      m_playbackServiceInterval(1) {}

// Only the streaming interface records are freed explicitly here.
CUSBAudioCL::~CUSBAudioCL() { FreeStreamingInterfaces(); }

// Forwards to CUSBCL unchanged, so the entity model can issue its class requests through the
// AudioEntityOwner interface.
NTSTATUS CUSBAudioCL::EntityRequest(UCHAR requestType, UCHAR request, UCHAR controlSelector, UCHAR channel,
                                    UCHAR entityId, USHORT length, PVOID buffer, PULONG transferred) {
    PAGED_CODE();
    return CUSBCL::EntityRequest(requestType, request, controlSelector, channel, entityId, length, buffer,
                                 transferred);
}

UCHAR CUSBAudioCL::AudioFunctionClass() const {
    return (m_rowFlags & kRowVendorClassAudioFunction) != 0 ? kVendorSpecificClass : kAudioInterfaceClass;
}

// The order is required. The row flags come first because AudioFunctionClass depends on them. The
// entities must exist before LinkStreamTerminals looks up terminal ids. ChooseStreams needs the
// linked terminals for its clock comparison.
NTSTATUS CUSBAudioCL::Initialize(PDEVICE_OBJECT target, PDEVICE_OBJECT ownDevice, ULONG irpCount) {
    PAGED_CODE();
    NTSTATUS status = CUSBCL::Initialize(target, ownDevice, irpCount);
    if (!NT_SUCCESS(status)) return status;
    m_rowFlags = AudioDeviceRowFlags(VendorId(), ProductId());

    status = ParseAudioControl();
    if (NT_SUCCESS(status)) status = ParseStreamingInterfaces();
    if (NT_SUCCESS(status)) status = LinkStreamTerminals();
    // A failure in any of the three parsing steps fails the whole start; ChooseStreams has no
    // failure path.
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(320, "audio descriptors not usable: 0x%08X", ULONG(status));
        return status;
    }
    ChooseStreams();
    BRK7_TRACE_INFO(321, "audio class %s, %d streaming interfaces, playback %s, capture %s, %s feedback",
                    IsRelease2() ? "2.0" : "1.0", m_streamingInterfaceCount, m_playback ? "yes" : "no",
                    m_capture ? "yes" : "no", HasImplicitFeedback() ? "implicit" : "explicit or no");
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::ParseAudioControl() {
    PAGED_CODE();
    PUSB_CONFIGURATION_DESCRIPTOR configuration = ConfigurationDescriptor();
    const UCHAR* end = ConfigurationEnd(configuration);
    // Takes the first interface of the function's class with the control subclass and alternate
    // setting 0, under any interface number and protocol (-1). The search runs over the whole
    // configuration.
    m_audioControlInterface = USBD_ParseConfigurationDescriptorEx(configuration, configuration, -1, 0,
                                                                  AudioFunctionClass(), kAudioControlSubclass, -1);
    if (m_audioControlInterface == nullptr) return STATUS_NOT_SUPPORTED;
    SetAudioControlInterface(m_audioControlInterface->bInterfaceNumber);

    // The header must follow the interface descriptor directly and be whole.
    const auto* control = reinterpret_cast<const UCHAR*>(m_audioControlInterface);
    DescriptorWalk walk(control, end);
    // The first Next returns the interface descriptor itself. The second returns the descriptor
    // right after it, which must be the class-specific header.
    walk.Next();
    const UCHAR* header = walk.Next();
    // kHeaderReleaseBytes makes sure bcdADC (bytes 3-4) can be read before the release is known.
    if (header == nullptr || header[1] != kClassSpecificInterface || header[2] != kSubtypeHeader ||
        header[0] < kHeaderReleaseBytes) {
        return STATUS_NOT_SUPPORTED;
    }
    m_release2 = DescriptorWord(header, 3) == kAudioClassRelease2;
    // The length that wTotalLength needs can only be checked once the release is known.
    if (header[0] < (IsRelease2() ? kHeaderBytes2 : kHeaderBytes1)) return STATUS_NOT_SUPPORTED;
    const ULONG totalLength = DescriptorWord(header, IsRelease2() ? 6 : 5);
    // The block the header claims must end before the next interface begins.
    const UCHAR* bound = NextInterfaceOrEnd(control, end);
    // For example, a header claiming 120 bytes when the next interface starts 100 bytes after it
    // is rejected, so entity parsing cannot run into another interface's descriptors.
    if (totalLength > ULONG(bound - header)) {
        BRK7_TRACE_ERROR(322, "audio control header claims %u bytes, %u before the next interface",
                         totalLength, ULONG(bound - header));
        return STATUS_NOT_SUPPORTED;
    }
    // The entities are parsed from just past the header up to the end of the block the header
    // claims.
    return m_entities.Parse(this, configuration, header + header[0], header + totalLength, IsRelease2());
}

// Finds one alternate setting of one streaming interface, with the same class choice as the
// control interface; returns null when the configuration lacks it.
PUSB_INTERFACE_DESCRIPTOR CUSBAudioCL::FindStreamingAlternate(UCHAR interfaceNumber, UCHAR alternateSetting) const {
    PAGED_CODE();
    constexpr LONG kAudioStreamingSubclass = 0x02;
    PUSB_CONFIGURATION_DESCRIPTOR configuration = ConfigurationDescriptor();
    return USBD_ParseConfigurationDescriptorEx(configuration, configuration, interfaceNumber, alternateSetting,
                                               AudioFunctionClass(), kAudioStreamingSubclass, -1);
}

// Each record's terminal link comes from alternate setting 1's general descriptor, so every record
// needs one. The first record that lacks it, or that links to a missing entity or to a unit, fails
// the whole start.
NTSTATUS CUSBAudioCL::LinkStreamTerminals() {
    PAGED_CODE();
    for (StreamingInterface* record = m_streamingInterfaces; record != nullptr; record = record->next) {
        const UCHAR* general = record->alternates[1].general;
        if (general == nullptr) return STATUS_NOT_SUPPORTED;
        CUSBAudioEntity* entity = FindEntity(GeneralTerminalLink(general));
        // A link to a unit would have the stream read terminal fields its descriptor lacks.
        record->terminal = entity != nullptr ? entity->AsTerminal() : nullptr;
        if (record->terminal == nullptr) {
            BRK7_TRACE_ERROR(323, "interface %u links to entity %u, which is no terminal",
                             record->interfaceNumber, GeneralTerminalLink(general));
            return STATUS_NOT_SUPPORTED;
        }
    }
    return STATUS_SUCCESS;
}

void CUSBAudioCL::ChooseStreams() {
    // Takes the first capture record and the first playback record in parsing order. Any later
    // records stay parsed but are not chosen here.
    for (StreamingInterface* record = m_streamingInterfaces; record != nullptr; record = record->next) {
        if (record->IsCapture()) {
            if (m_capture == nullptr) m_capture = record;
        } else if (m_playback == nullptr) {
            m_playback = record;
        }
    }
    SetCaptureStream(m_capture != nullptr, nullptr);

    // Without a feedback endpoint it can use, playback follows the capture stream's packets,
    // which only works when both run from one clock. Release 1.0 has a single clock domain.
    // An asynchronous playback endpoint that names no feedback endpoint at all is paced the
    // same way: played at the nominal rate, its own clock would slip a frame every few
    // thousand.
    m_implicitFeedback = FALSE;
    // Implicit feedback needs both streams and a playback with no other pacing: either a feedback
    // endpoint marked unusable, or an asynchronous operational setting without a feedback
    // endpoint.
    if (m_playback != nullptr && m_capture != nullptr && (HasUnusableFeedback() || PlaysAsynchronouslyWithoutFeedback())) {
        // Under release 2.0 the clock source ids of the two terminals are compared. Different
        // clocks leave m_implicitFeedback FALSE.
        const bool sharedClock = !IsRelease2() ||
                                 m_playback->terminal->GetClockSourceId() == m_capture->terminal->GetClockSourceId();
        m_implicitFeedback = sharedClock ? TRUE : FALSE;
    }
}

// Dereferences m_playback, so it must not be null; ChooseStreams only calls it after choosing a
// playback record.
bool CUSBAudioCL::PlaysAsynchronouslyWithoutFeedback() const {
    // Alternate setting 0 is skipped, and so is any setting without a data endpoint. One matching
    // setting is enough to return true.
    for (ULONG index = 1; index < m_playback->alternateCount; ++index) {
        const AlternateSetting& setting = m_playback->alternates[index];
        if (setting.dataEndpoint == nullptr) continue;
        if (EndpointSyncType(setting.dataEndpoint->bmAttributes) == kEndpointSyncAsynchronous &&
            setting.feedbackEndpoint == nullptr) {
            return true;
        }
    }
    return false;
}

NTSTATUS CUSBAudioCL::Configure() {
    PAGED_CODE();
    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list;
    // The row flag picks the list. Either CreateInterfaceList builds it, or it is built here from
    // only the control interface and the parsed streaming interfaces.
    if ((m_rowFlags & kRowConfigureEveryInterface) != 0) {
        list = CreateInterfaceList(&count);
    } else {
        // The audio control interface, then every parsed streaming interface, alternate setting 0.
        count = ULONG(m_streamingInterfaceCount) + 1;
        // The list has count + 1 zeroed entries, and the last one stays empty to end the list. For
        // example, two streaming interfaces give 3 entries plus the terminator, 4 in all.
        const SIZE_T bytes = (count + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);  // + the terminator
        list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolWithTag(g_driver.poolType, bytes, kDriverPoolTag));
        if (list != nullptr) {
            RtlZeroMemory(list, bytes);
            list[0].InterfaceDescriptor = const_cast<PUSB_INTERFACE_DESCRIPTOR>(m_audioControlInterface);
            ULONG entry = 1;
            for (StreamingInterface* record = m_streamingInterfaces; record != nullptr; record = record->next) {
                // Each record adds alternate setting 0's standard descriptor, in parsing order,
                // filling entries 1 to count - 1.
                list[entry++].InterfaceDescriptor = const_cast<PUSB_INTERFACE_DESCRIPTOR>(record->alternates[0].standard);
            }
        }
    }
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    NTSTATUS status = ConfigurationRequest(list, count);
    // Stops at the first failing selection. Each record's currentAlternate is reset just before
    // its own request, so records after a failure keep their earlier value.
    for (StreamingInterface* record = m_streamingInterfaces; record != nullptr && NT_SUCCESS(status);
         record = record->next) {
        record->currentAlternate = 0;
        status = SelectAlternate(record->interfaceNumber, 0);
    }
    // Pipes are bound only after every streaming interface is on alternate setting 0.
    if (NT_SUCCESS(status)) status = BindPipes();
    // The list is freed on every path past the allocation check, whichever branch allocated it.
    ExFreePool(list);
    return status;
}
