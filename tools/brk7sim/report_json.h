// The inspector's report as JSON. The keys are a stable interface: scripts read them.
#pragma once

#include <ostream>

#include "device_report.h"

namespace brk7sim {

void WriteReportJson(const DeviceReport& report, std::ostream& out);

}  // namespace brk7sim
