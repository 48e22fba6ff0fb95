// Reads the driver's model of a device (CUSBAudioCL after Initialize) into an AudioModelReport,
// and lists the rates a stream offers.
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

}  // namespace brk7sim
