// The KS audio node properties (volume level and mute of the filter's feature-unit nodes) and
// the jack properties of its bridge pins, answered against the filter description the miniport
// hands the framework. Every request buffer comes from the caller and is checked here.
#pragma once

#include "kernel_platform.h"

// `filter` is the miniport's current description, or null when there is none.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS HandleAudioNodeRequest(const PCFILTER_DESCRIPTOR* filter, PPCPROPERTY_REQUEST request);
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS HandleJackRequest(const PCFILTER_DESCRIPTOR* filter, PPCPROPERTY_REQUEST request);
