// The driver mutex, shared by every ASIO driver object and the control panel.
#pragma once

#include "win_handles.h"

namespace brk7 {

// Creates the driver mutex, not owned, or opens it when it exists. Every authenticated user may
// open, wait on and release it, so that an elevated host and a non-elevated panel (or the reverse)
// meet on the same object; the handle carries only those rights. Null on failure.
UniqueHandle CreateDriverMutex() noexcept;

}  // namespace brk7
