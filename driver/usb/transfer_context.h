// The bookkeeping of one asynchronous transfer, from submission to completion. A fixed-size
// block from CUSBCL's lookaside list.
#pragma once

#include "kernel_platform.h"

#include "usb/usb_client.h"

struct UsbTransferContext {
    PURB urb;                        // from the client library, freed at completion
    PUSBD_PIPE_INFORMATION pipe;
    UsbTransferCallback callback;
    PVOID callerContext;
    CUSBCL* owner;
    PVOID extraBuffer;               // pool block the transfer owns (framed playback), or null
    ULONG extraBufferBytes;
};

static_assert(sizeof(UsbTransferContext) == 56, "transfer contexts are 56-byte lookaside blocks");
