// Feature units: per-channel control groups, of which the driver sends requests only to mute
// and volume. Nothing is cached; every get and set is a device request.
#pragma once

#include "audio/audio_entity.h"

// Control indices of a feature unit; the control selector on the wire is index + 1.
enum FeatureControl : ULONG {
    kFeatureMute = 0,
    kFeatureVolume = 1,
    kFeatureBass = 2,
    kFeatureMid = 3,
    kFeatureTreble = 4,
    kFeatureGraphicEqualizer = 5,
    kFeatureAutomaticGain = 6,
    kFeatureDelay = 7,
    kFeatureBassBoost = 8,
    kFeatureLoudness = 9,
    kFeatureInputGain = 10,
    kFeatureInputGainPad = 11,
    kFeaturePhaseInverter = 12,
    kFeatureUnderflow = 13,
    kFeatureOverflow = 14,
};

constexpr ULONG kControlRead = 1;
constexpr ULONG kControlWrite = 2;
constexpr UCHAR kControlGet = 0x80;
constexpr UCHAR kControlSet = 0x00;
// Release 1.0 request codes (release 2.0 uses only CUR = 1 and RANGE = 2).
constexpr UCHAR kRequest1Cur = 1;
constexpr UCHAR kRequest1Min = 2;
constexpr UCHAR kRequest1Max = 3;
constexpr UCHAR kRequest1Res = 4;

class CUSBAudioFeatureUnit : public CUSBAudioEntity {
public:
    using CUSBAudioEntity::CUSBAudioEntity;
    CUSBAudioFeatureUnit* AsFeatureUnit() override { return this; }
    NTSTATUS Link() override;
    // bSourceID (byte 4) for index 0.
    ULONG GetSourceId(ULONG index) const override;
    CUSBAudioEntity* Source() const { return m_source; }
    bool IsRelease2Unit() const { return m_owner->IsRelease2(); }

    // Entry 0 is the master channel, entry n logical channel n.
    LONG GetControlEntries() const;
    // Release 2.0 checks the access bits (kControlRead, kControlWrite); release 1.0 knows
    // only whether the control is present.
    bool HasControl(ULONG entry, ULONG control, ULONG access) const;
    bool HasControlOnAnyEntry(ULONG control) const;
    // Mute CUR (1 byte) and volume CUR or RANGE (release 2.0) / CUR, MIN, MAX, RES (release
    // 1.0), 2 bytes, to controls the descriptor marks readable or writable; anything else is
    // refused with STATUS_NOT_SUPPORTED before the bus is touched. PASSIVE_LEVEL.
    NTSTATUS ControlRequest(ULONG entry, ULONG control, UCHAR direction, UCHAR request,
                            PVOID buffer, USHORT length);

protected:
    const char* NameKind() const override { return "Feature"; }

private:
    ULONG ControlBitmap(ULONG entry) const;

    CUSBAudioEntity* m_source = nullptr;
};

// Values in the device's units: mute 0 = off; volume in 1/256 dB. A null unit gives
// STATUS_INVALID_PARAMETER. PASSIVE_LEVEL.
NTSTATUS GetMute(CUSBAudioFeatureUnit* unit, ULONG entry, UCHAR* mute);
NTSTATUS SetMute(CUSBAudioFeatureUnit* unit, ULONG entry, UCHAR mute);
NTSTATUS GetVolume(CUSBAudioFeatureUnit* unit, ULONG entry, SHORT* volume);
NTSTATUS SetVolume(CUSBAudioFeatureUnit* unit, ULONG entry, SHORT volume);
// The first volume subrange only (release 2.0), or MIN, MAX and RES (release 1.0).
NTSTATUS GetVolumeRange(CUSBAudioFeatureUnit* unit, ULONG entry, SHORT* minimum, SHORT* maximum,
                        SHORT* resolution);
