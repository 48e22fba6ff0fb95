// The packet-size table of a stream, asked of the driver: for every rate the stream offers, the
// format selection the streaming engine makes when it starts the direction at that rate, and
// what that selection chose or why it refused.
#pragma once

#include <string>
#include <vector>

#include "audio/usb_audio_client.h"
#include "device_report.h"
#include "trace_capture.h"

namespace brk7sim {

// The selection call the streaming engine makes for a direction: the implicit-feedback variant
// when playback follows capture, else the explicit-or-no-feedback one; channels, bits and rate
// 0 return the direction to its zero-bandwidth setting. `milliseconds` sizes `*bufferBytes`.
NTSTATUS SelectStreamingFormatAsEngine(CUSBAudioCL& audio, ULONG direction, USHORT formatTag, ULONG channels,
                                       ULONG bitsPerSample, ULONG rate, ULONG milliseconds, PULONG outChannels,
                                       PULONG outContainerBits, PULONG bufferBytes);

// Why the engine's selection refused `rate` for the direction with `status`, in words, with
// the driver's traced error lines when it gave any.
std::string SelectionRefusal(const CUSBAudioCL& audio, ULONG direction, ULONG rate, NTSTATUS status,
                             const std::string& traced);

// One entry per candidate rate of the direction's stream (CandidateRates), in
// ascending order, refused rates included. Selects each format on the device (rate, alternate
// setting, pipes) and returns the stream to its zero-bandwidth setting afterwards, as a stop
// does. Needs the configured device.
std::vector<PacketSizeReport> ReadPacketSizes(CUSBAudioCL& audio, ULONG direction,
                                              const std::vector<ULONG>& clockRates, TraceCapture& trace);

}  // namespace brk7sim
