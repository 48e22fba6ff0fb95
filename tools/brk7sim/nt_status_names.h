// Names of the NTSTATUS codes the driver's bring-up returns, for reports.
#pragma once

#include <string>

#include "kernel_platform.h"

namespace brk7sim {

// "STATUS_NOT_SUPPORTED", or "0xC00000XX" for a code without a name here.
std::string NtStatusName(NTSTATUS status);

}  // namespace brk7sim
