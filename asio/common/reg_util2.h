// The ASIO driver's settings access: the shared registry utility together with the driver's events.
#pragma once

#include "cmn_reg_util.h"
#include "sync_obj.h"

namespace brk7 {

// Writes through CmnRegUtil unchanged: the driver's own writes do not signal a settings change.
class CRegUtil2 : public CmnRegUtil, public SYNCOBJ_ASIO {};

}  // namespace brk7
