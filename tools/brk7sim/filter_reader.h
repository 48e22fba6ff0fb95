// The wave filter description the driver builds for a device, read into a FilterReport: pins,
// nodes and connections with their kernel streaming identifiers named, and what the kernel
// streaming checks say of the description.
#pragma once

#include "audio/usb_audio_client.h"
#include "device_report.h"

namespace brk7sim {

// Builds the description as the miniport asks for it at the device's start (without automation
// tables: nothing here answers properties), reads it and frees it. `*status` is the build's.
FilterReport ReadFilter(CUSBAudioCL& audio, NTSTATUS* status);

}  // namespace brk7sim
