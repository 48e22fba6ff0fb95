// The Windows build of the driver: mingw-w64's kernel, kernel-streaming and port class headers,
// plus the declarations they lack (kit_gaps.h). The host build includes the simulation's header
// of the same name instead.
#pragma once

// wdm.h and the compiler's intrinsics header both define these two.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
// Without it the kit maps ExAllocatePoolWithTag to the untagged call.
#define POOL_TAGGING 1
// The kit's stdunk.h would define untagged global new and delete; ours are in pool_allocation.h.
#define _NEW_DELETE_OPERATORS_

#include <ntddk.h>

#include "kit_gaps_before_portcls.h"

#include <portcls.h>
// The USB headers declare the client library without C linkage.
extern "C" {
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <usbbusif.h>
#include <usbuser.h>
}

#include "kit_gaps.h"
