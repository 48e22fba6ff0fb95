// The inspector's report as a readable summary for a person at a terminal.
#pragma once

#include <ostream>

#include "device_report.h"

namespace brk7sim {

void WriteReportText(const DeviceReport& report, std::ostream& out);

}  // namespace brk7sim
