// The records of a device's audio streaming interfaces: per interface its alternate settings
// (pointers into the configuration descriptor), the pipes of the selected one, the packet sizes
// of the selected format and, for playback, the feedback state.
#pragma once

#include "kernel_platform.h"

class CUSBAudioTerminal;

// One alternate setting. Every pointer points into the configuration descriptor owned by
// CUSBCL and is null when the descriptor is absent or too short for what the driver reads.
struct AlternateSetting {
    const USB_INTERFACE_DESCRIPTOR* standard;  // the standard interface descriptor
    const USB_ENDPOINT_DESCRIPTOR* dataEndpoint;
    const UCHAR* general;          // class-specific AS_GENERAL
    const UCHAR* formatType;       // class-specific FORMAT_TYPE
    const UCHAR* classEndpoint;    // class-specific endpoint descriptor of the data endpoint
    const USB_ENDPOINT_DESCRIPTOR* feedbackEndpoint;
};

// The format an alternate setting carries, read from its general and format type descriptors.
struct AlternateFormat {
    UCHAR formatType;      // release 1.0: the format type descriptor's; 2.0: the general one's
    UCHAR descriptorFormatType;  // the format type descriptor's bFormatType (both releases)
    ULONG formats;         // release 1.0: wFormatTag; release 2.0: bmFormats
    ULONG channels;        // release 1.0: format type bNrChannels; 2.0: general bNrChannels
    ULONG containerBits;   // bSubframeSize / bSubslotSize x 8
    ULONG resolution;      // bBitResolution
};

// False when the alternate setting lacks its general or format type descriptor. The sizes are
// only read for format type I (other types lay their fields out differently).
bool ReadAlternateFormat(const AlternateSetting& alternate, bool release2, AlternateFormat* format);
// Whether the alternate setting carries a type I format: the only kind the driver matches,
// selects and describes. Under release 2.0 the general and the format type descriptor must both
// say so; a setting where they disagree has no sizes to stream with.
bool CarriesFormatTypeI(const AlternateFormat& format);

// The feedback state of a playback stream. Values are frames per bus interval in 16.16.
// Lock order: `lock` is a leaf; nothing is called while it is held.
struct FeedbackState {
    ULONG activeValue;      // sizes the playback packets; guarded by `lock`
    ULONG pendingValue;     // latest accepted value, copied to activeValue by the engine; `lock`
    KSPIN_LOCK lock;        // in-stack queued, taken at <= DISPATCH_LEVEL
    ULONG lastDeviceValue;  // last value decoded from the device; `lock`
    ULONG fraction;         // low 16 bits carried between packets; the engine serialises its users
};

struct StreamingInterface {
    StreamingInterface();
    ~StreamingInterface();
    StreamingInterface(const StreamingInterface&) = delete;
    StreamingInterface& operator=(const StreamingInterface&) = delete;

    bool IsCapture() const { return capture != FALSE; }
    const AlternateSetting& Current() const { return alternates[currentAlternate]; }

    StreamingInterface* next;
    UCHAR interfaceNumber;
    BOOLEAN capture;            // alternate setting 1's first endpoint is IN
    ULONG alternateCount;       // alternate setting 0 included
    ULONG currentAlternate;     // last selected on the device
    AlternateSetting* alternates;  // alternateCount elements, owned
    CUSBAudioTerminal* terminal;   // named by alternate setting 1's bTerminalLink
    PUSBD_PIPE_INFORMATION dataPipe;  // of the current alternate setting, or null
    ULONG frameBytes;           // channels x container bytes of the selected format
    ULONG nominalBytes;         // whole frames per packet at the nominal rate
    ULONG minimumBytes;
    ULONG maximumBytes;
    BOOLEAN belowNominal;       // minimumBytes != nominalBytes
    PUSBD_PIPE_INFORMATION feedbackPipe;  // of the current alternate setting, or null
    FeedbackState feedback;
    ULONG sampleRate;           // Hz, of the selected format
    USHORT streamMode;          // last value of the vendor stream-mode request
};
