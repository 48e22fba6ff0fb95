// Wave format tags, as the wave format records, the control channel's sample types and the
// conversion table name them.
#pragma once

#include "kernel_platform.h"

constexpr USHORT kFormatTagPcm = 1;
constexpr USHORT kFormatTagIeeeFloat = 3;
constexpr USHORT kFormatTagALaw = 6;
constexpr USHORT kFormatTagMuLaw = 7;
