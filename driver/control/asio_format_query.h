// The channels and bits of both directions at a sample type and rate, as the format query and
// the streaming preparation of the private channel answer them.
#pragma once

#include "kernel_platform.h"

#include "audio/usb_audio_client.h"
#include "shared/asio_control.h"

// Fills the four outputs of `record` from its sample type and rate; a direction the device
// lacks is 0 and 0. STATUS_NO_MATCH for float samples while the driver-wide `waveFormat` is not
// float, and when the device has no format for a direction at that rate; the record's outputs
// are then left as they were. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS QueryAsioFormat(CUSBAudioCL& usbAudio, ULONG waveFormat, ASIO_FORMAT_RECORD* record);
