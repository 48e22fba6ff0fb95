// CUSBAudioCL: the device's USB audio function. On top of CUSBCL's device-level layer it reads
// the audio class descriptors (release 1.0 or 2.0) into the entity model and the streaming
// interface records, configures the device, matches and selects stream formats, controls the
// clocks, reads the playback feedback endpoint and builds the playback transfers.
//
// Every descriptor comes from the device and is untrusted; see streaming_descriptors.h for how
// short class-specific descriptors are handled.
//
// IRQL: discovery, configuration, matching, selection and clock control block on control
// transfers and run at PASSIVE_LEVEL, serialised by the caller while the affected stream is
// stopped. The transfer operations run at <= DISPATCH_LEVEL and stay non-paged.
#pragma once

#include "kernel_platform.h"

#include "audio/audio_entity.h"
#include "audio/audio_entity_list.h"
#include "audio/packet_sizes.h"
#include "audio/playback_packets.h"
#include "audio/streaming_interface.h"
#include "base/wave_format_tags.h"
#include "usb/usb_client.h"

class CUSBAudioClockEntity;
struct FilterAutomationTables;
struct FilterDescriptorRecord;
struct RatePattern;

// The rate a device with a fixed rate starts at when none is stored.
constexpr ULONG kStartSampleRate = 44100;

// Direction numbers of the streams.
constexpr ULONG kPlaybackDirection = 0;
constexpr ULONG kCaptureDirection = 1;


class CUSBAudioCL : public CUSBCL, public AudioEntityOwner {
public:
    CUSBAudioCL();
    // Frees the streaming interface records, then every entity in list order. Every submitted
    // transfer must have completed.
    ~CUSBAudioCL() override;

    // ---- Discovery and configuration (usb_audio_client.cpp) ----

    // CUSBCL's start, then the audio descriptors: the entity model, the streaming interfaces,
    // the playback and capture streams and the implicit-feedback decision.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS Initialize(PDEVICE_OBJECT target, PDEVICE_OBJECT ownDevice, ULONG irpCount);
    // Selects the configuration, puts every streaming interface on alternate setting 0 and
    // binds the pipes.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS Configure();

    // AudioEntityOwner
    bool IsRelease2() const override { return m_release2 != FALSE; }
    CUSBAudioEntity* FindEntity(ULONG id) const override { return m_entities.Find(id); }
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS EntityRequest(UCHAR requestType, UCHAR request, UCHAR controlSelector, UCHAR channel,
                           UCHAR entityId, USHORT length, PVOID buffer, PULONG transferred = nullptr) override;
    const AudioEntityList& Entities() const { return m_entities; }

    // ---- Streaming interfaces (streaming_interface.cpp) ----

    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ParseStreamingInterfaces();
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ParseStreamingInterface(StreamingInterface* record);
    // Attaches every record's pipes for its current alternate setting; STATUS_NOT_SUPPORTED
    // when an endpoint has no pipe in the configuration (every record is still processed).
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS BindPipes();
    ULONG GetCurrentAlternate(ULONG direction) const;
    // The vendor stream-mode request (native DSD transport on or off) to every streaming
    // interface in list order; stops at the first failure.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SetStreamMode(USHORT value);
    USHORT GetStreamMode() const;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ReapplyStreamMode();

    // ---- Format matching (format_matching.cpp) ----

    // Whether an alternate setting of the direction's stream carries the format; the outputs
    // (optional) give the channels and container bits it would use and the alternate setting
    // that selecting the format would pick.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS IsFormatSupported(ULONG direction, ULONG formatTag, ULONG channels, ULONG bitsPerSample,
                               ULONG sampleRate, PULONG outChannels, PULONG outContainerBits,
                               PULONG outAlternate = nullptr);
    // The most channels and the widest container over the PCM or float alternate settings.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetMaximumFormat(ULONG direction, ULONG formatTag, ULONG sampleRate, PULONG channels,
                              PULONG containerBits);

    // ---- Clocks and sample rate (device_clock.cpp) ----

    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS IsDeviceSampleRateSupported(ULONG rate);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SetDeviceSampleRate(ULONG rate);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    bool IsClockStable(ULONG direction);
    // Narrows [*minimum, *maximum] to the rates the direction's stream offers.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ClampRateRange(ULONG direction, PULONG minimum, PULONG maximum);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetStreamCapabilities(ULONG direction, PULONG maximumChannels, PULONG minimumContainerBits,
                                   PULONG maximumContainerBits, PULONG minimumRate, PULONG maximumRate);
    // Hz; 0 until SetDeviceSampleRate.
    ULONG CurrentSampleRate() const { return m_currentSampleRate; }
    // Whether the device keeps one rate across stream starts, settled at its start: every device
    // but an output-only one, whose playback clock takes the rate each stream asks for.
    bool HasFixedRate() const;
    // The rate a start settles on for `wanted` (the stored setting; 0 when there is none, which
    // means kStartSampleRate): `wanted` when the device supports it, else the lowest rate it
    // offers (kStartSampleRate when it names none). Other failures of the check are returned.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SettleStartRate(ULONG wanted, PULONG rate);

    // ---- Format selection (format_selection.cpp) ----

    bool UsesImplicitFeedback() const;
    // Explicit feedback or no feedback. Channels, bits or rate 0 returns the stream to
    // alternate setting 0. `milliseconds` sizes the buffer the engine allocates.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SelectStreamingFormat(ULONG direction, ULONG formatTag, ULONG channels, ULONG bitsPerSample,
                                   ULONG sampleRate, ULONG milliseconds, PULONG outChannels,
                                   PULONG outContainerBits, PULONG outBufferBytes);
    // Implicit feedback: the packet budget for `milliseconds` of packets besides.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SelectStreamingFormat(ULONG direction, ULONG formatTag, ULONG channels, ULONG bitsPerSample,
                                   ULONG sampleRate, ULONG milliseconds, PULONG outChannels,
                                   PULONG outContainerBits, PULONG outNominalBytes, PLONG outFramesBelowNominal,
                                   PULONG outFramesAboveNominal, PULONG outBufferBytes);
    // Bus intervals per playback packet of the selected format.
    ULONG PlaybackServiceInterval() const { return m_playbackServiceInterval; }

    // ---- Feedback endpoint (feedback_endpoint.cpp); <= DISPATCH_LEVEL ----

    // The nominal frames per bus interval (16.16) of the direction's selected rate; 0 without
    // a stream.
    ULONG NominalFeedback(ULONG direction) const;
    // The buffer RecvFeedback should get; 0 without a playback feedback pipe.
    ULONG FeedbackBufferBytes() const;
    // Reads the playback feedback endpoint. After success exactly one callback follows, with
    // the decoded average (16.16) in place of the byte count and 0 frames.
    NTSTATUS RecvFeedback(PVOID buffer, ULONG bytes, UsbTransferCallback callback, PVOID context);

    // ---- Playback transfers (playback_transfer.cpp); <= DISPATCH_LEVEL ----

    // `bytes` of playback from `buffer` (or the MDL when buffer is null), sized into packets
    // by implicit feedback, the active feedback value or the rate pattern.
    //
    // One submitter at a time per stream: the caller serialises its calls (the streaming
    // engine submits under its playback submit lock, from its thread and from completions).
    // The pattern position and the feedback accumulator are committed before the URB reaches
    // the bus, so a completion on another processor that resubmits before this call returns
    // continues where this transfer ends; only a failure before the bus saw the transfer
    // takes them back.
    NTSTATUS SubmitPlaybackTransfer(PVOID buffer, PMDL mdl, ULONG bytes, ULONG milliseconds,
                                    UsbTransferCallback callback, PVOID context);
    // The bytes the next playback transfers of `milliseconds` carry at `feedbackValue` (or by
    // the rate pattern), without advancing any state.
    ULONG PlaybackBytes(ULONG milliseconds, ULONG feedbackValue) const;
    // Where the transfer builder stands: the feedback fraction and the pattern position the
    // next built transfer starts from. Same serialisation as SubmitPlaybackTransfer.
    PlaybackBuildCursor PlaybackBuildPosition() const;
    // For transfers sized ahead of their submission: the bytes a transfer of `milliseconds`
    // built from `*cursor` at `feedbackValue` carries (as PlaybackBytes), and `*cursor` moved to
    // where the builder will stand after building it from there with that value.
    ULONG PlaybackBytesAhead(ULONG milliseconds, ULONG feedbackValue, PlaybackBuildCursor* cursor) const;
    // Capture packets outside the selected format's packet sizes fail the transfer; feedback
    // reads are decoded here; a framed playback transfer reports the payload it carried.
    NTSTATUS ValidateTransfer(NTSTATUS status, PURB urb, PVOID context, UsbTransferRole role, PULONG bytes) override;

    // ---- Filter description (filter_descriptor.cpp, filter_data_ranges.cpp); PASSIVE_LEVEL ----

    // The audio data ranges of one streaming interface: `*ranges` is one block of pointers
    // followed by the ranges (and the attribute list entry on Windows 8.1 and later).
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS BuildDataRanges(const StreamingInterface* stream, PULONG count, PKSDATARANGE** ranges);
    // Fills the record from the entity model, naming `tables` for the filter and its volume and
    // mute nodes; on failure everything it allocated is freed.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS BuildFilterDescriptor(FilterDescriptorRecord* record, const FilterAutomationTables& tables);
    // Frees pins, nodes, connections and both range arrays; the pin count becomes 0.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void FreeFilterDescriptor(FilterDescriptorRecord* record);

    // ---- Model ----

    StreamingInterface* StreamingInterfaces() const { return m_streamingInterfaces; }
    LONG StreamingInterfaceCount() const { return m_streamingInterfaceCount; }
    StreamingInterface* PlaybackStream() const { return m_playback; }
    StreamingInterface* CaptureStream() const { return m_capture; }
    StreamingInterface* StreamFor(ULONG direction) const {
        return direction == kCaptureDirection ? m_capture : m_playback;
    }
    const USB_INTERFACE_DESCRIPTOR* AudioControlInterface() const { return m_audioControlInterface; }
    bool HasImplicitFeedback() const { return m_implicitFeedback != FALSE; }
    // Playback goes out in the maker's length-framed packets (never with a feedback pipe).
    bool IsFramedPlayback() const;
    bool HasUnusableFeedback() const { return m_unusableFeedback != FALSE; }
    // Some operational playback setting is asynchronous and has no feedback endpoint.
    bool PlaysAsynchronouslyWithoutFeedback() const;
    ULONG DeviceRowFlags() const { return m_rowFlags; }

private:
    // usb_audio_client.cpp
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ParseAudioControl();
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS LinkStreamTerminals();
    void ChooseStreams();
    // Interface class of the audio function: the audio class, or vendor-specific for some rows.
    UCHAR AudioFunctionClass() const;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    PUSB_INTERFACE_DESCRIPTOR FindStreamingAlternate(UCHAR interfaceNumber, UCHAR alternateSetting) const;

    // streaming_interface.cpp
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void ParseAlternateEndpoints(AlternateSetting* alternate, const UCHAR* bound);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS BindStreamPipes(StreamingInterface* record);
    void NormalizePipeInterval(PUSBD_PIPE_INFORMATION pipe) const;
    // Selects `alternate` on the device when it is not current, records it and rebinds.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SwitchAlternate(StreamingInterface* record, ULONG alternate);
    void FreeStreamingInterfaces();

    // format_matching.cpp
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS MatchAlternate(StreamingInterface* record, ULONG formatTag, ULONG channels, ULONG bitsPerSample,
                            ULONG sampleRate, PULONG alternate, PULONG outChannels, PULONG outContainerBits);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    bool Release1AlternateOffers(StreamingInterface* record, ULONG index, const AlternateFormat& format,
                                 ULONG formatTag, ULONG sampleRate);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    bool CaptureEndpointRunsAt(StreamingInterface* record, ULONG index, ULONG sampleRate);

    // device_clock.cpp
    // The clock of the stream's terminal (release 2.0), or null.
    CUSBAudioClockEntity* StreamClock(const StreamingInterface* record) const;

    // format_selection.cpp
    void ClearFeedbackValues(StreamingInterface* record);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ApplyFormat(StreamingInterface* record, ULONG alternate, ULONG sampleRate, bool active);
    // How the selected playback is paced: by a feedback endpoint or the rate pattern, or by the
    // capture stream (implicit feedback).
    enum class FeedbackMode { kExplicitOrNone, kImplicit };
    struct SelectedFormat {
        ULONG channels;
        ULONG containerBits;
        StreamPacketSizes sizes;
    };
    // The work of both SelectStreamingFormat variants; they differ only in `mode` and outputs.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SelectFormat(ULONG direction, ULONG formatTag, ULONG channels, ULONG bitsPerSample, ULONG sampleRate,
                          FeedbackMode mode, SelectedFormat* selected);

    // playback_transfer.cpp
    // An OUT isochronous URB on the playback data pipe for `packets` packets (left zero).
    NTSTATUS AllocatePlaybackUrb(ULONG packets, PVOID buffer, PMDL mdl, ULONG bytes, PURB* urb);
    NTSTATUS SubmitFramedPlayback(const PatternCursor& cursor, ULONG packets, PVOID buffer, PMDL mdl, ULONG bytes,
                                  UsbTransferCallback callback, PVOID context);
    // Sends a built playback URB with the pattern position or feedback accumulator it leaves
    // behind committed first; both go back only when the URB never reached the bus.
    NTSTATUS SubmitPlaybackUrb(PURB urb, PVOID extraBuffer, ULONG extraBufferBytes, ULONG* committed, ULONG next,
                               UsbTransferCallback callback, PVOID context);
    // The rate pattern of the selected playback rate for this bus speed, at the current position.
    PatternCursor PlaybackPattern() const;
    // The bytes of a transfer built from `from`; `*after` (when given) receives where the builder
    // then stands. The pattern position is only worked out when it is asked for.
    ULONG PlaybackBytesFrom(ULONG milliseconds, ULONG feedbackValue, PlaybackBuildCursor from,
                            PlaybackBuildCursor* after) const;

    // feedback_endpoint.cpp
    void DecodeFeedbackRead(NTSTATUS status, PURB urb, PVOID context);

    ULONG m_rowFlags;  // AudioDeviceRowFlag of the device's row
    BOOLEAN m_release2;
    const USB_INTERFACE_DESCRIPTOR* m_audioControlInterface;  // alternate setting 0
    AudioEntityList m_entities;
    LONG m_streamingInterfaceCount;
    StreamingInterface* m_streamingInterfaces;  // owned, in parsing order
    StreamingInterface* m_playback;             // first OUT record, or null
    StreamingInterface* m_capture;              // first IN record, or null
    BOOLEAN m_implicitFeedback;  // playback takes its rate from capture (shared clock)
    BOOLEAN m_unusableFeedback;  // a feedback endpoint's interval is beyond what we keep up with
    ULONG m_currentSampleRate;   // Hz, 0 until set
    const RatePattern* m_patternRow;  // playback without feedback: frames per packet
    ULONG m_patternPosition;          // next pattern entry
    ULONG m_playbackServiceInterval;  // bus intervals per playback packet
};
