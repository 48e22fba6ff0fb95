// The kernel, USB and port class API as the driver sees it, declared by the simulation with the
// same identifiers as the Windows kits. The Windows build includes the kit headers instead.
#pragma once

#include "km/types.h"
#include "km/sal.h"
#include "km/status.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/rtl.h"
#include "km/object.h"
#include "km/sync.h"
#include "km/spinlock.h"
#include "km/object_reference.h"
#include "km/thread.h"
#include "km/dpc.h"
#include "km/timer.h"
#include "km/lookaside.h"
#include "km/mdl.h"
#include "km/io.h"
#include "km/registry.h"
#include "km/com.h"
#include "pc/portcls.h"
#include "km/usb.h"
