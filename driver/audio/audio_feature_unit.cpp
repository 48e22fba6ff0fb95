/*
 * Reads a feature unit's per-channel control bitmaps from its descriptor under either class
 * release and turns mute and volume calls into class requests to the unit. GetControlEntries and
 * ControlBitmap locate the bitmaps and HasControl tests them. ControlRequest checks the request's
 * shape and the bitmap before handing it to the owner's EntityRequest. The free get and set
 * functions convert between the wire's little-endian bytes and the caller's values.
 */
#include "audio_feature_unit.h"

#include "audio/audio_descriptors.h"

namespace {

// Release 2.0 bitmaps are four bytes each from byte 5; release 1.0 bitmaps are bControlSize bytes
// each from byte 6.
constexpr ULONG kRelease2BitmapBytes = 4;
constexpr ULONG kRelease2FirstBitmap = 5;
constexpr ULONG kRelease1ControlSize = 5;
constexpr ULONG kRelease1FirstBitmap = 6;
constexpr USHORT kVolumeRangeBytes = 8;  // wNumSubRanges and one {MIN, MAX, RES}

SHORT LittleEndianShort(const UCHAR* bytes) { return SHORT(USHORT(bytes[0] | bytes[1] << 8)); }

}  // namespace

NTSTATUS CUSBAudioFeatureUnit::Link() {
    // A source ID that names no entity in the model fails Link.
    m_source = m_owner->FindEntity(m_descriptor[4]);
    return m_source != nullptr ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

ULONG CUSBAudioFeatureUnit::GetSourceId(ULONG index) const {
    return index == 0 ? m_descriptor[4] : kNoSourceId;
}

LONG CUSBAudioFeatureUnit::GetControlEntries() const {
    const LONG length = m_descriptor[0];
    LONG entries;
    if (m_owner->IsRelease2()) {
        // Five bytes come before the bitmaps and one after, so an 18-byte unit gives (18 - 6) / 4
        // = 3 entries: master and two channels.
        entries = (length - 6) / LONG(kRelease2BitmapBytes);
    } else {
        // bControlSize 0 would divide by zero: such a unit has no controls.
        const LONG size = m_descriptor[kRelease1ControlSize];
        // Six bytes come before the bitmaps and one after; bControlSize 2 with bLength 13 gives
        // (13 - 7) / 2 = 3 entries.
        entries = size == 0 ? 0 : (length - 7) / size;
    }
    // A descriptor too short for one bitmap gives a negative count, which becomes 0.
    return entries < 0 ? 0 : entries;
}

ULONG CUSBAudioFeatureUnit::ControlBitmap(ULONG entry) const {
    if (m_owner->IsRelease2()) {
        return DescriptorDword(m_descriptor, kRelease2FirstBitmap + kRelease2BitmapBytes * entry);
    }
    const ULONG size = m_descriptor[kRelease1ControlSize];
    const UCHAR* bitmap = m_descriptor + kRelease1FirstBitmap + size * entry;
    ULONG value = 0;
    for (ULONG i = 0; i < size && i < 4; ++i) value |= ULONG(bitmap[i]) << (8 * i);
    return value;
}

bool CUSBAudioFeatureUnit::HasControl(ULONG entry, ULONG control, ULONG access) const {
    // Entries past the descriptor's bitmaps and controls from 16 up are reported absent, which
    // keeps ControlBitmap inside the descriptor.
    if (LONG(entry) >= GetControlEntries() || control >= 16) return false;
    const ULONG bitmap = ControlBitmap(entry);
    // Release 2.0 gives each control two bits, read then write: volume (control 1) with bitmap
    // 0x0C has bits 2-3 equal to 3, so it is readable and writable.
    if (m_owner->IsRelease2()) return ((bitmap >> (2 * control)) & access) != 0;
    return ((bitmap >> control) & 1) != 0;
}

bool CUSBAudioFeatureUnit::HasControlOnAnyEntry(ULONG control) const {
    LONG entries = GetControlEntries();
    // The channel goes out as one byte, so entries past 255 could not be addressed.
    if (entries > 255) entries = 255;
    for (LONG entry = 0; entry < entries; ++entry) {
        if (HasControl(ULONG(entry), control, kControlRead)) return true;
    }
    return false;
}

NTSTATUS CUSBAudioFeatureUnit::ControlRequest(ULONG entry, ULONG control, UCHAR direction,
                                              UCHAR request, PVOID buffer, USHORT length) {
    PAGED_CODE();
    const bool release2 = m_owner->IsRelease2();
    bool allowed = false;
    if (control == kFeatureMute) {
        allowed = request == kRequestCur && length == 1;
    } else if (control == kFeatureVolume) {
        allowed = release2 ? (request == kRequestCur && length == 2) ||
                                 (request == kRequestRange && length == kVolumeRangeBytes)
                           : request >= kRequest1Cur && request <= kRequest1Res && length == 2;
    }
    if (!allowed) return STATUS_NOT_SUPPORTED;
    if (!HasControl(entry, control, direction == kControlGet ? kControlRead : kControlWrite)) {
        return STATUS_NOT_SUPPORTED;
    }
    const UCHAR requestType =
        direction == kControlGet ? kRequestTypeClassInterfaceIn : kRequestTypeClassInterfaceOut;
    // Release 1.0 folds the direction into the request code, so a volume MIN read goes out as 0x80
    // | 2 = 0x82; release 2.0 sends CUR or RANGE unchanged. The control selector is the index plus
    // one (volume is 2), and the channel is the entry.
    const UCHAR wireRequest = release2 ? request : UCHAR(direction | request);
    return m_owner->EntityRequest(requestType, wireRequest, UCHAR(control + 1), UCHAR(entry),
                                  UCHAR(GetId()), length, buffer);
}

NTSTATUS GetMute(CUSBAudioFeatureUnit* unit, ULONG entry, UCHAR* mute) {
    if (unit == nullptr) return STATUS_INVALID_PARAMETER;
    return unit->ControlRequest(entry, kFeatureMute, kControlGet, kRequestCur, mute, 1);
}

NTSTATUS SetMute(CUSBAudioFeatureUnit* unit, ULONG entry, UCHAR mute) {
    if (unit == nullptr) return STATUS_INVALID_PARAMETER;
    return unit->ControlRequest(entry, kFeatureMute, kControlSet, kRequestCur, &mute, 1);
}

NTSTATUS GetVolume(CUSBAudioFeatureUnit* unit, ULONG entry, SHORT* volume) {
    if (unit == nullptr) return STATUS_INVALID_PARAMETER;
    UCHAR bytes[2] = {};
    const NTSTATUS status =
        unit->ControlRequest(entry, kFeatureVolume, kControlGet, kRequestCur, bytes, sizeof bytes);
    if (NT_SUCCESS(status)) *volume = LittleEndianShort(bytes);
    return status;
}

NTSTATUS SetVolume(CUSBAudioFeatureUnit* unit, ULONG entry, SHORT volume) {
    if (unit == nullptr) return STATUS_INVALID_PARAMETER;
    // The value goes out low byte first: -256, which is -1 dB, is sent as 0x00, 0xFF.
    UCHAR bytes[2] = {UCHAR(USHORT(volume)), UCHAR(USHORT(volume) >> 8)};
    return unit->ControlRequest(entry, kFeatureVolume, kControlSet, kRequestCur, bytes, sizeof bytes);
}

NTSTATUS GetVolumeRange(CUSBAudioFeatureUnit* unit, ULONG entry, SHORT* minimum, SHORT* maximum,
                        SHORT* resolution) {
    if (unit == nullptr) return STATUS_INVALID_PARAMETER;
    // One RANGE block is read: wNumSubRanges in bytes 0-1, then MIN, MAX and RES of the first
    // subrange at bytes 2, 4 and 6.
    if (unit->IsRelease2Unit()) {
        UCHAR range[kVolumeRangeBytes] = {};
        const NTSTATUS status = unit->ControlRequest(entry, kFeatureVolume, kControlGet,
                                                     kRequestRange, range, sizeof range);
        if (!NT_SUCCESS(status)) return status;
        *minimum = LittleEndianShort(range + 2);
        *maximum = LittleEndianShort(range + 4);
        *resolution = LittleEndianShort(range + 6);
        return STATUS_SUCCESS;
    }
    // MIN, MAX and RES are requested in turn; a failure returns at once and leaves the later
    // outputs unwritten.
    SHORT* const outputs[] = {minimum, maximum, resolution};
    const UCHAR requests[] = {kRequest1Min, kRequest1Max, kRequest1Res};
    for (ULONG i = 0; i < 3; ++i) {
        UCHAR bytes[2] = {};
        const NTSTATUS status = unit->ControlRequest(entry, kFeatureVolume, kControlGet,
                                                     requests[i], bytes, sizeof bytes);
        if (!NT_SUCCESS(status)) return status;
        *outputs[i] = LittleEndianShort(bytes);
    }
    return STATUS_SUCCESS;
}
