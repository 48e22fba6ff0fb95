// The inspector: plugs a device into a simulated bus, brings the driver's CUSBAudioCL up on it
// (Initialize, then Configure) and reports what the driver made of the device. A descriptor
// file is served byte for byte by the virtual-device framework and read by the driver over the
// bus, so the driver's own parser is the only one; a catalogue profile runs with its own
// device model.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "device_report.h"
#include "sim/audio_profile.h"

namespace brk7sim {

// The rates a release 2.0 clock of a descriptor file reports unless told otherwise.
std::vector<ULONG> DefaultClockRates();

struct InspectOptions {
    // Bus speed of a descriptor file; unset: high speed when bcdUSB >= 0x0200.
    std::optional<sim::usb::Speed> speed;
    // Release 2.0: the rates a file's clocks report, and the rates packet sizes are listed for.
    std::vector<ULONG> clockRates = DefaultClockRates();
    // The rate stored for the device, which a start settles on when the device supports it;
    // unset: none stored, as on a first start.
    std::optional<ULONG> currentRate;
};

// The driver's report on a blob in the sysfs layout, or what is wrong with the blob's framing
// (then the driver never sees it).
using BlobInspection = std::variant<DeviceReport, std::string>;
BlobInspection InspectBlob(const std::vector<UCHAR>& blob, const InspectOptions& options);

// A catalogue profile on its own device model; `options.speed` does not apply.
DeviceReport InspectProfile(const sim::audio::AudioProfile& profile, const InspectOptions& options);

}  // namespace brk7sim
