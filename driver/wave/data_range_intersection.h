// Format negotiation on the wave filter's streaming pins: the widest format common to a client's
// data range and one of the pin's own ranges, as a WAVEFORMATEXTENSIBLE data format.
#pragma once

#include "kernel_platform.h"

struct FilterDescriptorRecord;
struct IAudioAdapter;

// Bytes of the result: the KSDATAFORMAT header and a WAVEFORMATEXTENSIBLE.
constexpr ULONG kIntersectionResultBytes = 104;

// `record` is the miniport's description with its range lists, `lockedRate` the rate the
// miniport was registered at (0 = none); the adapter narrows the rates of the pin's direction.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS IntersectDataRange(const FilterDescriptorRecord& record, ULONG lockedRate, IAudioAdapter* adapter,
                            ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE ownRange, ULONG outputLength,
                            PVOID result, PULONG resultLength);
