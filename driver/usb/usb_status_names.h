// Names of the bus driver's USBD status codes, for traces.
#pragma once

#include "kernel_platform.h"

// The code's documented name, or "USBD_STATUS_(unknown)".
const char* UsbdStatusName(USBD_STATUS status);
