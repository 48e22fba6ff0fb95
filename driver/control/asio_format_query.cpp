/*
 * Answers one format record by asking the USB audio client, for each direction that has a stream,
 * for the largest channel count and bit depth at the record's sample type and rate, then writing
 * all four outputs into the record at once.
 */
#include "control/asio_format_query.h"

#include "base/driver_settings.h"
#include "base/wave_format_tags.h"

NTSTATUS QueryAsioFormat(CUSBAudioCL& usbAudio, ULONG waveFormat, ASIO_FORMAT_RECORD* record) {
    PAGED_CODE();
    if (record->sampleType == BRK7_SAMPLE_TYPE_FLOAT && waveFormat != kSampleTypeIeeeFloat) return STATUS_NO_MATCH;
    const ULONG formatTag = record->sampleType == BRK7_SAMPLE_TYPE_FLOAT ? kFormatTagIeeeFloat : kFormatTagPcm;
    // Per direction (playback, capture): channels and bits. The record is packed, so its fields
    // are written by name, never through pointers.
    ULONG channels[2] = {0, 0};
    ULONG bits[2] = {0, 0};
    const ULONG directions[] = {kPlaybackDirection, kCaptureDirection};
    // The direction value itself indexes the two arrays.
    for (ULONG direction : directions) {
        if (usbAudio.StreamFor(direction) == nullptr) continue;
        const NTSTATUS status =
            usbAudio.GetMaximumFormat(direction, formatTag, record->sampleRate, &channels[direction], &bits[direction]);
        // Returning here leaves the record's outputs untouched, since they are written only after
        // both directions succeed.
        if (!NT_SUCCESS(status)) return status;
    }
    record->playbackChannels = channels[kPlaybackDirection];
    record->playbackBits = bits[kPlaybackDirection];
    record->captureChannels = channels[kCaptureDirection];
    record->captureBits = bits[kCaptureDirection];
    return STATUS_SUCCESS;
}
