// The property handlers the filter description names: the filter's component identity, and the
// jack and audio node properties, which the miniport routes to its adapter.
#pragma once

#include "kernel_platform.h"

struct FilterAutomationTables;

// The filter's and the volume and mute nodes' tables, naming the handlers below.
const FilterAutomationTables& WaveFilterAutomationTables();

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS PropertyHandlerComponentId(PPCPROPERTY_REQUEST request);
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS PropertyHandlerJack(PPCPROPERTY_REQUEST request);
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS PropertyHandlerAudioNode(PPCPROPERTY_REQUEST request);
