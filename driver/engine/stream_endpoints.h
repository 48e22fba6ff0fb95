// What the stream clients connect: the format every client, source and sink describes itself
// with, and the sources that supply playback frames and the sinks that take captured frames.
// The converter reads both sides of a conversion through the format.
#pragma once

#include "convert/sample_format.h"
#include "kernel_platform.h"

// A direction's format as the device streams it, confirmed by the alternate setting's selection.
struct ActiveFormat {
    USHORT dsdMode;  // SampleDataMode
    USHORT formatTag;
    ULONG bitsPerSample;
    ULONG channels;
    ULONG sampleRate;
    ULONG BytesPerFrame() const { return bitsPerSample / 8 * channels; }
    SampleFormatDescription Description() const { return {dsdMode, formatTag, bitsPerSample, channels}; }
};

class StreamEndpointFormat {
public:
    virtual ~StreamEndpointFormat() = default;
    virtual ActiveFormat Format() = 0;
};

// Supplies frames in its own format to a playback client. Every method runs at
// <= DISPATCH_LEVEL under the client's lock, except Start and Stop (PASSIVE_LEVEL).
class PlaybackSource : public StreamEndpointFormat {
public:
    // Up to `frames` frames into `destination`; the frames actually supplied.
    virtual ULONG Read(PVOID destination, ULONG frames) = 0;
    // A capture stream paces this source: its frames are placed ahead at capture completions.
    virtual bool IsCaptureDriven() = 0;
    virtual bool IsStarted() = 0;
    virtual NTSTATUS Start(ULONG chunkFrames) = 0;
    // Frames were taken: the source may wake its producer.
    virtual void Notify() = 0;
    virtual void Stop() = 0;
};

// Takes captured frames in the device's format from a capture client. Write runs at
// DISPATCH_LEVEL under the client's lock; Start and Stop at PASSIVE_LEVEL.
class CaptureSink : public StreamEndpointFormat {
public:
    // `frames` frames at `buffer`; a null buffer tells of captured audio that was lost.
    virtual ULONG Write(const UCHAR* buffer, ULONG frames) = 0;
    virtual NTSTATUS Start(ULONG chunkFrames, ULONG deviceBytesPerFrame) = 0;
    virtual void Stop() = 0;
};
