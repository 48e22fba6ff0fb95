/*
 * Chooses a pair of conversion routines from the shared conversion table by data mode, mixing tag
 * and both format codes, and stores them with the channel counts. Reset clears the same four
 * members, so Mix and Copy are only usable after a successful Select.
 */
#include "convert/sample_converter.h"

namespace {

bool IsPcm32(const SampleFormatDescription& format) {
    return format.formatTag == kFormatTagPcm && format.bitsPerSample == 32;
}

}  // namespace

void SampleConverter::Reset() {
    m_mix = nullptr;
    m_copy = nullptr;
    m_destinationChannels = 0;
    m_sourceChannels = 0;
}

NTSTATUS SampleConverter::Select(USHORT mixingTag, const SampleFormatDescription& source,
                                 const SampleFormatDescription& destination) {
    // A PCM side paired with a DSD side is refused before either format is examined.
    if (source.dsdMode != destination.dsdMode) return STATUS_NOT_SUPPORTED;

    ConversionPair pair;
    switch (source.dsdMode) {
        case kPcmData: {
            if (mixingTag != kFormatTagPcm && mixingTag != kFormatTagIeeeFloat)
                return STATUS_NOT_SUPPORTED;
            SampleFormatCode sourceCode;
            SampleFormatCode destinationCode;
            if (!FormatCodeOf(source, &sourceCode) || !FormatCodeOf(destination, &destinationCode))
                return STATUS_NOT_SUPPORTED;
            // The row depends on both format codes and on whether mixing happens in float, so one
            // table serves both mixing domains.
            pair = ConversionTable()[ConversionRowIndex(sourceCode, destinationCode,
                                                       mixingTag == kFormatTagIeeeFloat)];
            break;
        }
        case kDsdData: {
            if (mixingTag != kFormatTagPcm || !IsPcm32(source) || !IsPcm32(destination))
                return STATUS_NOT_SUPPORTED;
            // DSD bits must reach the device unchanged: no scaling, and mixing would corrupt them,
            // so the mix routine overwrites as well.
            const ConvertRoutine passThrough = ConversionTable()[kPlainCopy32Row].copy;
            pair = {passThrough, passThrough};
            break;
        }
        default: return STATUS_NOT_SUPPORTED;
    }

    // Nothing is assigned until every check has passed; this keeps a refused call from disturbing
    // the previous selection.
    m_mix = pair.mix;
    m_copy = pair.copy;
    m_destinationChannels = destination.channels;
    m_sourceChannels = source.channels;
    return STATUS_SUCCESS;
}
