// The bookkeeping of one asynchronous transfer, from submission to completion. A fixed-size
// block from CUSBCL's lookaside list.
#pragma once

#include "kernel_platform.h"

#include "usb/usb_client.h"

struct UsbTransferContext {
    PURB urb;                        // from the client library, freed at completion
    UsbTransferCallback callback;
    PVOID callerContext;
    CUSBCL* owner;
    PVOID extraBuffer;               // pool block the transfer owns (framed playback), or null
    ULONG extraBufferBytes;
    // Taken from the pipe at submission: by completion the pipe may be gone.
    ULONG frames;                    // 1-ms frames the packets span; 0 for bulk and interrupt
    UsbTransferRole role;
};

static_assert(sizeof(UsbTransferContext) == 56, "transfer contexts are 56-byte lookaside blocks");
