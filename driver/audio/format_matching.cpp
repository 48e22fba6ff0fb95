// Matching a requested format (wave format tag, channels, bits, rate) to an alternate setting
// of a streaming interface, and the largest format a stream offers.
#include "usb_audio_client.h"

#include "audio/audio_clock.h"
#include "audio/streaming_descriptors.h"
#include "base/driver_trace.h"

namespace {

struct FormatCodeRow {
    ULONG descriptorCode;  // release 1.0: wFormatTag; release 2.0: a bmFormats bit
    ULONG formatTag;       // the wave format tag it carries
};

// Two descriptor codes map to the PCM tag, so a PCM request accepts either one.
constexpr FormatCodeRow kRelease1Tags[] = {
    {1, kFormatTagPcm}, {2, kFormatTagPcm},  // PCM, PCM8
    {3, kFormatTagIeeeFloat}, {4, kFormatTagALaw}, {5, kFormatTagMuLaw},
};
// These are bit masks: one bmFormats value can carry several wave format tags at once.
constexpr FormatCodeRow kRelease2Formats[] = {
    {1u << 0, kFormatTagPcm}, {1u << 1, kFormatTagPcm},  // PCM, PCM8
    {1u << 2, kFormatTagIeeeFloat}, {1u << 3, kFormatTagALaw}, {1u << 4, kFormatTagMuLaw},
};
constexpr ULONG kTagPcm8 = 2;
constexpr ULONG kFormatsPcm = 1u << 0;
constexpr ULONG kFormatsPcm8 = 1u << 1;
constexpr ULONG kFormatsFloat = 1u << 2;
constexpr ULONG kEightBits = 8;

constexpr UCHAR kEndpointRequestIn = 0xA2;  // class, device to host, endpoint
constexpr UCHAR kGetCur1 = 0x81;
constexpr USHORT kSamplingFrequencyControl = 0x0100;
constexpr UCHAR kSamplingFrequencyBit = 0x01;  // class-specific endpoint bmAttributes

// Only the first row with an equal code decides. wFormatTag 2 with a PCM request gives true; an
// unlisted code gives false.
bool Release1TagCarries(ULONG wFormatTag, ULONG formatTag) {
    for (const FormatCodeRow& row : kRelease1Tags) {
        if (row.descriptorCode == wFormatTag) return row.formatTag == formatTag;
    }
    return false;
}

// Any set bit whose row carries the tag is enough. bmFormats 0x6 with a float request matches
// through bit 2.
bool Release2FormatsCarry(ULONG bmFormats, ULONG formatTag) {
    for (const FormatCodeRow& row : kRelease2Formats) {
        if ((bmFormats & row.descriptorCode) != 0 && row.formatTag == formatTag) return true;
    }
    return false;
}

// 8-bit samples travel as unsigned PCM8; every other resolution as PCM or float.
bool Release1ResolutionFits(ULONG resolution, ULONG wFormatTag) {
    return resolution == kEightBits ? wFormatTag == kTagPcm8
                                    : wFormatTag == kFormatTagPcm || wFormatTag == kFormatTagIeeeFloat;
}

// A 16-bit resolution with bmFormats 0x2 (PCM8 only) fails; 8 bits with the same bmFormats passes.
bool Release2ResolutionFits(ULONG resolution, ULONG bmFormats) {
    return resolution == kEightBits ? (bmFormats & kFormatsPcm8) != 0
                                    : (bmFormats & (kFormatsPcm | kFormatsFloat)) != 0;
}

}  // namespace

// Release 2.0 checks the rate once, against the stream's clock, before any alternate setting is
// looked at; release 1.0 checks it per setting in Release1AlternateOffers. The outputs are written
// only on success. An exact match on channels and resolution wins at once; otherwise the fallback
// rule below picks one.
NTSTATUS CUSBAudioCL::MatchAlternate(StreamingInterface* record, ULONG formatTag, ULONG channels,
                                     ULONG bitsPerSample, ULONG sampleRate, PULONG alternate,
                                     PULONG outChannels, PULONG outContainerBits) {
    PAGED_CODE();
    if (IsRelease2()) {
        CUSBAudioClockEntity* clock = StreamClock(record);
        // A release 2.0 stream without a clock offers no format at all.
        if (clock == nullptr) return STATUS_NOT_SUPPORTED;
        const NTSTATUS status = clock->IsSampleRateSupported(sampleRate);
        if (!NT_SUCCESS(status)) return status;
    }
    bool haveCandidate = false;
    ULONG best = 0;
    AlternateFormat bestFormat = {};
    // Index 0 is never a candidate here, unlike GetMaximumFormat, which scans from 0.
    for (ULONG index = 1; index < record->alternateCount; ++index) {
        const AlternateSetting& setting = record->alternates[index];
        AlternateFormat format;
        // Settings without a data endpoint, or whose format cannot be read, are skipped.
        if (setting.dataEndpoint == nullptr || !ReadAlternateFormat(setting, IsRelease2(), &format)) continue;
        if (!CarriesFormatTypeI(format)) continue;
        if (IsRelease2()) {
            if (!Release2FormatsCarry(format.formats, formatTag) ||
                !Release2ResolutionFits(format.resolution, format.formats)) {
                continue;
            }
        } else if (!Release1AlternateOffers(record, index, format, formatTag, sampleRate)) {
            continue;
        }
        // The first exact match ends the scan and replaces any fallback chosen before it.
        if (format.channels == channels && format.resolution == bitsPerSample) {
            best = index;
            bestFormat = format;
            haveCandidate = true;
            break;
        }
        // Otherwise the most channels in the widest container; a later setting wins a tie.
        if (format.channels >= bestFormat.channels && format.containerBits >= bestFormat.containerBits) {
            // Both tests must pass. After a 2-channel, 24-bit-container setting, a 4-channel,
            // 16-bit setting does not replace it, but a 2-channel, 32-bit one does. Because
            // bestFormat starts zeroed, the first setting that passes the filters is always taken.
            best = index;
            bestFormat = format;
            haveCandidate = true;
        }
    }
    // A candidate is missing only when no setting passed the tag, resolution and rate filters.
    if (!haveCandidate) return STATUS_NOT_SUPPORTED;
    *alternate = best;
    *outChannels = bestFormat.channels;
    *outContainerBits = bestFormat.containerBits;
    return STATUS_SUCCESS;
}

bool CUSBAudioCL::Release1AlternateOffers(StreamingInterface* record, ULONG index, const AlternateFormat& format,
                                          ULONG formatTag, ULONG sampleRate) {
    PAGED_CODE();
    // A PCM request passes for descriptor tag 1 or 2. The resolution check then sends 8-bit
    // samples to tag 2 only.
    if (!Release1TagCarries(format.formats, formatTag) || !Release1ResolutionFits(format.resolution, format.formats)) {
        return false;
    }
    const AlternateSetting& setting = record->alternates[index];
    if (!FormatTypeOffersRate(setting.formatType, sampleRate)) return false;
    // A setting whose frequency type is at most 1 is accepted once the listed rate fits, and so is
    // every playback setting. Only capture settings with a larger value go on to the endpoint
    // checks.
    if (SampleFrequencyType(setting.formatType) <= 1 || !record->IsCapture()) return true;
    // A capture endpoint with several rates but no sampling frequency control runs at a rate
    // of its own choosing: ask it.
    const bool hasFrequencyControl =
        setting.classEndpoint != nullptr && (setting.classEndpoint[3] & kSamplingFrequencyBit) != 0;
    return hasFrequencyControl || CaptureEndpointRunsAt(record, index, sampleRate);
}

// This switches the interface to `index` if it is not current, reads the endpoint's current rate,
// and then switches back. Any switch is followed by BindPipes, even a failed restore, because
// selection replaces the stored pipes.
bool CUSBAudioCL::CaptureEndpointRunsAt(StreamingInterface* record, ULONG index, ULONG sampleRate) {
    PAGED_CODE();
    const ULONG previous = record->currentAlternate;
    const bool switched = index != previous;
    if (switched && !NT_SUCCESS(SelectAlternate(record->interfaceNumber, UCHAR(index)))) return false;
    // The zeroed reply means a failed request decodes as rate 0. The status is checked as well.
    UCHAR reply[3] = {};
    const NTSTATUS status = ClassOrVendorRequest(kEndpointRequestIn, kGetCur1, kSamplingFrequencyControl,
                                                 record->alternates[index].dataEndpoint->bEndpointAddress,
                                                 sizeof reply, reply);
    if (switched) {
        if (!NT_SUCCESS(SelectAlternate(record->interfaceNumber, UCHAR(previous)))) {
            BRK7_TRACE_ERROR(340, "interface %u stays on alternate setting %u after a rate probe",
                             record->interfaceNumber, index);
            // If the restore fails, the record follows the device, so currentAlternate names the
            // setting actually selected.
            record->currentAlternate = index;
        }
        // Selecting replaced the interface's stored pipes; the old pointers are gone.
        BindPipes();
    }
    // The rate comes back as three little-endian bytes: 0x44, 0xAC, 0x00 give 44100.
    const ULONG rate = ULONG(reply[0]) | ULONG(reply[1]) << 8 | ULONG(reply[2]) << 16;
    return NT_SUCCESS(status) && rate == sampleRate;
}

NTSTATUS CUSBAudioCL::IsFormatSupported(ULONG direction, ULONG formatTag, ULONG channels, ULONG bitsPerSample,
                                        ULONG sampleRate, PULONG outChannels, PULONG outContainerBits,
                                        PULONG outAlternate) {
    PAGED_CODE();
    // The direction picks the streaming interface record; a direction without one is rejected
    // before matching.
    StreamingInterface* record = StreamFor(direction);
    if (record == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG alternate;
    ULONG matchedChannels;
    ULONG containerBits;
    const NTSTATUS status = MatchAlternate(record, formatTag, channels, bitsPerSample, sampleRate, &alternate,
                                           &matchedChannels, &containerBits);
    if (!NT_SUCCESS(status)) return status;
    // Each output pointer is optional; a null one is simply not written.
    if (outChannels != nullptr) *outChannels = matchedChannels;
    if (outContainerBits != nullptr) *outContainerBits = containerBits;
    if (outAlternate != nullptr) *outAlternate = alternate;
    return STATUS_SUCCESS;
}

// Only PCM and float are answered. On release 2.0 the rate must lie within the clock's range;
// settings are not filtered by rate.
NTSTATUS CUSBAudioCL::GetMaximumFormat(ULONG direction, ULONG formatTag, ULONG sampleRate, PULONG channels,
                                       PULONG containerBits) {
    PAGED_CODE();
    if (formatTag != kFormatTagPcm && formatTag != kFormatTagIeeeFloat) return STATUS_NOT_SUPPORTED;
    StreamingInterface* record = StreamFor(direction);
    if (record == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (IsRelease2()) {
        CUSBAudioClockEntity* clock = StreamClock(record);
        ULONG minimum = 0;
        ULONG maximum = 0;
        if (clock == nullptr || !NT_SUCCESS(clock->GetSampleRateRange(&minimum, &maximum, 0, 0xFFFFFFFF)) ||
            sampleRate < minimum || sampleRate > maximum) {
            return STATUS_NO_MATCH;
        }
    }
    // The two maxima are taken independently, so the channel count and the container width may
    // come from different alternate settings.
    ULONG mostChannels = 0;
    ULONG widestContainer = 0;
    for (ULONG index = 0; index < record->alternateCount; ++index) {
        AlternateFormat format;
        // Unlike MatchAlternate, this needs no data endpoint and does no resolution check.
        if (!ReadAlternateFormat(record->alternates[index], IsRelease2(), &format)) continue;
        if (!CarriesFormatTypeI(format)) continue;
        const bool carries = IsRelease2() ? Release2FormatsCarry(format.formats, formatTag)
                                          : Release1TagCarries(format.formats, formatTag);
        if (!carries) continue;
        if (format.channels > mostChannels) mostChannels = format.channels;
        if (format.containerBits > widestContainer) widestContainer = format.containerBits;
    }
    // The call fails when no setting carried the tag, or when the matching ones report zero
    // channels or zero container bits.
    if (mostChannels == 0 || widestContainer == 0) return STATUS_NO_MATCH;
    *channels = mostChannels;
    *containerBits = widestContainer;
    return STATUS_SUCCESS;
}
