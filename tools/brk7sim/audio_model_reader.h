// Reads the driver's model of a device (CUSBAudioCL after Initialize) into an AudioModelReport,
// and asks the driver's format queries for the packet sizes of every rate a stream offers.
#pragma once

#include <vector>

#include "audio/usb_audio_client.h"
#include "device_report.h"

namespace brk7sim {

// The entity's kind as the JSON names it, from the class the driver made of it.
std::string EntityKind(const CUSBAudioEntity& entity);

AudioModelReport ReadAudioModel(CUSBAudioCL& audio);

// Release 1.0: the discrete rates of the stream's type I alternate settings and the standard
// PCM rates inside their continuous ranges. Release 2.0: `clockRates`. Ascending, unique.
std::vector<ULONG> CandidateRates(const CUSBAudioCL& audio, const StreamingInterface& stream,
                                  const std::vector<ULONG>& clockRates);

// One entry per candidate rate at which the driver reports a largest PCM format and matching
// picks an alternate setting for it. Needs the configured device: release 1.0 matching may
// ask a capture endpoint for its rate.
std::vector<PacketSizeReport> ReadPacketSizes(CUSBAudioCL& audio, ULONG direction,
                                              const std::vector<ULONG>& clockRates);

}  // namespace brk7sim
