#include "audio_device_rows.h"

namespace {

struct AudioDeviceRow {
    USHORT vendorId;
    USHORT productId;
    ULONG flags;
};

// Sorted by vendor and product ID.
constexpr AudioDeviceRow kAudioDeviceRows[] = {
    // Vendor-class interface: audio descriptors under class 0xFF, every interface configured.
    {0x0499, 0x1504, kRowVendorClassAudioFunction | kRowConfigureEveryInterface},
    // Interface that stays silent unless every interface is part of the configuration.
    {0x054C, 0x09D5, kRowConfigureEveryInterface},
    // Implicit-feedback interface that needs a frame of slack either way.
    {0x0944, 0x020A, kRowWideImplicitFeedback},
    // Generic firmware family that stays silent unless every interface is configured.
    {0x20B1, 0x0002, kRowConfigureEveryInterface},
    // Vendor-class DAC with length-framed playback packets.
    {0x7A3C, 0x0B10, kRowVendorClassAudioFunction | kRowConfigureEveryInterface | kRowFramedPlayback},
};

}  // namespace

ULONG AudioDeviceRowFlags(USHORT vendorId, USHORT productId) {
    for (const AudioDeviceRow& row : kAudioDeviceRows) {
        if (row.vendorId == vendorId && row.productId == productId) return row.flags;
    }
    return 0;
}
