// Buffer checks and replies that the driver's property handlers share.
#pragma once

#include "kernel_platform.h"

// The generic basic-support reply: a KSPROPERTY_DESCRIPTION with `accessFlags` and no members
// for a value buffer of at least 40 bytes, the 32-bit access flags alone for 4 to 39 bytes, and
// STATUS_BUFFER_TOO_SMALL with nothing returned below that.
NTSTATUS ReplyBasicSupportAccess(PPCPROPERTY_REQUEST request, ULONG accessFlags);
// Checks a get or set request's buffers against a value of exactly `valueBytes` and a 32-bit
// instance. An empty value buffer is a size query: the size is returned with
// STATUS_BUFFER_OVERFLOW. A short value or instance gives STATUS_BUFFER_TOO_SMALL, a longer or
// missing value STATUS_UNSUCCESSFUL, both with nothing returned.
NTSTATUS ValidatePropertyValue(PPCPROPERTY_REQUEST request, ULONG valueBytes);
