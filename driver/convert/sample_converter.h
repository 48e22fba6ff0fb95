// The per-client conversion state: the pair of routines and the channel counts chosen when a
// stream client starts, used for every packet until it stops.
#pragma once

#include "convert/convert_routines.h"
#include "convert/sample_format.h"
#include "kernel_platform.h"

// Not synchronised: the owning client calls it under its own lock. Every member runs at
// any IRQL <= DISPATCH_LEVEL and is non-paged.
class SampleConverter {
public:
    // Clears both routines and both channel counts.
    void Reset();

    // Chooses the routines that convert `source` frames into `destination` frames. mixingTag is
    // the device side's format tag: kFormatTagPcm mixes in full-scale integers, kFormatTagIeeeFloat
    // in float. DSD data passes only between 32-bit PCM containers with the PCM mixing tag, and
    // then both routines copy. STATUS_NOT_SUPPORTED for any other combination, with the converter
    // left as it was.
    NTSTATUS Select(USHORT mixingTag, const SampleFormatDescription& source,
                    const SampleFormatDescription& destination);

    // Convert `frames` frames with the selected routine. Only valid after a successful Select.
    void Mix(void* destination, const void* source, ULONG frames) const {
        m_mix(destination, m_destinationChannels, source, m_sourceChannels, frames);
    }
    void Copy(void* destination, const void* source, ULONG frames) const {
        m_copy(destination, m_destinationChannels, source, m_sourceChannels, frames);
    }

    ConvertRoutine MixRoutine() const { return m_mix; }
    ConvertRoutine CopyRoutine() const { return m_copy; }
    ULONG DestinationChannels() const { return m_destinationChannels; }
    ULONG SourceChannels() const { return m_sourceChannels; }

private:
    ConvertRoutine m_mix = nullptr;
    ConvertRoutine m_copy = nullptr;
    ULONG m_destinationChannels = 0;
    ULONG m_sourceChannels = 0;
};
