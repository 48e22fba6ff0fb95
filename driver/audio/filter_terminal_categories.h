// The pin categories of the wave filter's bridge pins, from the USB terminal types of the
// terminals they stand for.
#pragma once

#include "kernel_platform.h"

// The category of a bridge pin for a terminal of `terminalType`: the kernel streaming node type
// of that terminal type for the input, output, bidirectional, telephony, external and embedded
// types the class documents, null for any other type (the undefined types of each family and
// vendor-specific ones among them). The GUID lives as long as the driver.
const GUID* TerminalTypeCategory(USHORT terminalType);
