// Kernel streaming for audio: the audio data range, the wave formats, node types, the audio and
// jack property sets and the signal processing modes. Declared by the simulation from the
// documented structures, with the Windows layouts.
#pragma once

#include "ks/ks.h"

// Audio data range: the generic range header followed by channel, bit-depth and sample-rate
// limits. The header's LONGLONG member gives the struct 8-byte alignment, so 64 + 5 * 4 = 84 bytes
// rounds up to the 88 that the static_assert checks.
typedef struct {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;

#pragma pack(push, 1)
// Packed to 1 byte so each field follows the last with no gaps: 2 + 2 + 4 + 4 + 2 + 2 + 2 = 18
// bytes, with no tail padding.
typedef struct tWAVEFORMATEX {
    USHORT wFormatTag;
    USHORT nChannels;
    ULONG nSamplesPerSec;
    ULONG nAvgBytesPerSec;
    USHORT nBlockAlign;
    USHORT wBitsPerSample;
    // Counts the extra bytes that follow this structure; for WAVEFORMATEXTENSIBLE that is 40 - 18
    // = 22.
    USHORT cbSize;
} WAVEFORMATEX, *PWAVEFORMATEX;
// Chosen when wFormatTag is WAVE_FORMAT_EXTENSIBLE; 18 + 2 + 4 + 16 = 40 bytes under the 1-byte
// packing, and SubFormat then carries the actual sample format.
typedef struct {
    WAVEFORMATEX Format;
    // Only one reading holds at a time; which one depends on the format, with wValidBitsPerSample
    // used for PCM and float samples.
    union {
        USHORT wValidBitsPerSample;
        USHORT wSamplesPerBlock;
        USHORT wReserved;
    } Samples;
    ULONG dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;
#pragma pack(pop)

#define WAVE_FORMAT_PCM 1
#define WAVE_FORMAT_IEEE_FLOAT 3
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

// The data format header immediately followed by the wave format in one record; the header's
// FormatSize covers the whole record.
typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;

typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE, *PKSDATAFORMAT_WAVEFORMATEXTENSIBLE;

// For a WaveRT stream, byte offsets into the cyclic buffer.
typedef struct {
    LONGLONG PlayOffset;
    LONGLONG WriteOffset;
} KSAUDIO_POSITION, *PKSAUDIO_POSITION;

// The delay the hardware adds to a WaveRT stream.
typedef struct {
    ULONG FifoSize;      // bytes
    ULONG ChipsetDelay;  // 100-ns units
    ULONG CodecDelay;    // 100-ns units
} KSRTAUDIO_HWLATENCY, *PKSRTAUDIO_HWLATENCY;

// A hardware position or clock register mapped for the client.
typedef struct {
    // The 8-byte pointer puts Width at offset 8, which is padded to 16 so that Numerator is
    // aligned: 8 + 4 + 4 + 8 + 8 + 4 + 4 padding = 40 bytes.
    PVOID Register;
    ULONG Width;  // bits
    ULONGLONG Numerator;  // the register advances Numerator / Denominator times a second
    ULONGLONG Denominator;
    ULONG Accuracy;
} KSRTAUDIO_HWREGISTER, *PKSRTAUDIO_HWREGISTER;

DEFINE_GUID(KSDATAFORMAT_TYPE_AUDIO, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
// The subtype GUIDs share one tail and carry the format tag in their first field, so PCM here is 1
// and IEEE float is 3, matching WAVE_FORMAT_PCM and WAVE_FORMAT_IEEE_FLOAT above.
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 0x00000003, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_ALAW, 0x00000006, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_MULAW, 0x00000007, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_ANALOG, 0x6DBA3190, 0x67BD, 0x11CF, 0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4);
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0x05589F81, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_DSOUND, 0x518590A2, 0xA184, 0x11D0, 0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3);

DEFINE_GUID(KSCATEGORY_AUDIO, 0x6994AD04, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);

// Node types, placed in PCNODE_DESCRIPTOR.Type to say what each node in a filter's topology does.
DEFINE_GUID(KSNODETYPE_ADC, 0x4D837FE0, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_DAC, 0x507AE360, 0xC554, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_MUTE, 0x02B223C0, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_VOLUME, 0x3A5ACC00, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_TONE, 0x7607E580, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_EQUALIZER, 0x9D41B4A0, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_AGC, 0xE88C9BA0, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_DELAY, 0x144981E0, 0xC558, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_LOUDNESS, 0x41887440, 0xC558, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_DEV_SPECIFIC, 0x941C7AC0, 0xC559, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);

DEFINE_GUID(KSPROPSETID_Audio, 0x45FFAAA0, 0x6E1B, 0x11D0, 0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);
// Property ids within KSPROPSETID_Audio, matched with the set GUID in a PCPROPERTY_ITEM.
#define KSPROPERTY_AUDIO_VOLUMELEVEL 4
#define KSPROPERTY_AUDIO_MUTE 13

DEFINE_GUID(KSPROPSETID_Jack, 0x4509F757, 0x2D46, 0x4637, 0x8E, 0x62, 0xCE, 0x7D, 0xB9, 0x44, 0xF5, 0x7B);
#define KSPROPERTY_JACK_DESCRIPTION 1
#define KSPROPERTY_JACK_DESCRIPTION2 2

typedef enum { eConnTypeUnknown } EPcxConnectionType;
typedef enum { eGeoLocRear = 1, eGeoLocFront } EPcxGeoLocation;
typedef enum { eGenLocPrimaryBox } EPcxGenLocation;
typedef enum { ePortConnJack } EPxcPortConnection;

// Seven 4-byte fields with no padding, giving the 28 bytes asserted below.
typedef struct {
    DWORD ChannelMapping;
    ULONG Color;  // COLORREF
    EPcxConnectionType ConnectionType;
    EPcxGeoLocation GeoLocation;
    EPcxGenLocation GenLocation;
    EPxcPortConnection PortConnection;
    BOOL IsConnected;
} KSJACK_DESCRIPTION, *PKSJACK_DESCRIPTION;

typedef struct {
    DWORD DeviceStateInfo;
    DWORD JackCapabilities;
} KSJACK_DESCRIPTION2, *PKSJACK_DESCRIPTION2;
// A bit in KSJACK_DESCRIPTION2.JackCapabilities.
#define JACKDESC2_PRESENCE_DETECT_CAPABILITY 0x00000001

// A dwChannelMask value with its two lowest bits set, one per stereo channel.
#define KSAUDIO_SPEAKER_STEREO 0x00000003

// Identifies an attribute in a KSATTRIBUTE that names a signal processing mode; such attributes
// follow a range or format whose Flags carry KSDATARANGE_ATTRIBUTES or KSDATAFORMAT_ATTRIBUTES.
DEFINE_GUID(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, 0xE1F89EB5, 0x5F46, 0x419B, 0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9, 0x84, 0x01);
DEFINE_GUID(AUDIO_SIGNALPROCESSINGMODE_RAW, 0x9E90EA20, 0xB493, 0x4FD1, 0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF);

static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "KSDATARANGE_AUDIO layout");
static_assert(sizeof(KSJACK_DESCRIPTION) == 28, "KSJACK_DESCRIPTION layout");
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX layout");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE layout");
// 64 bytes of header plus 40 bytes of extensible format; 104 is already a multiple of 8, so no
// tail padding is added.
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104, "KSDATAFORMAT_WAVEFORMATEXTENSIBLE layout");
static_assert(sizeof(KSRTAUDIO_HWLATENCY) == 12, "KSRTAUDIO_HWLATENCY layout");
static_assert(sizeof(KSRTAUDIO_HWREGISTER) == 40, "KSRTAUDIO_HWREGISTER layout");
