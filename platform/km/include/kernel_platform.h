// The kernel, USB and port class API as the driver sees it, declared by the simulation with the
// same identifiers as the Windows kits. The Windows build includes the kit headers instead.
#pragma once

#include "km/types.h"
#include "km/status.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/rtl.h"
#include "km/object.h"
