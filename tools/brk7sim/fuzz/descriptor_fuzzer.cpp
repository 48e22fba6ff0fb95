// Arbitrary bytes as a device's sysfs descriptor file, through the inspector's whole path: the
// framing check, the simulated bus serving the bytes, CUSBAudioCL's Initialize and Configure,
// the format and packet size queries, and both report writers. Crashes, sanitizer reports, bug
// checks of the kernel simulation and pool the driver did not give back are findings.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "device_inspection.h"
#include "report_json.h"
#include "report_text.h"
#include "sim/pool_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<UCHAR> blob(data, data + size);
    const brk7sim::BlobInspection inspection = brk7sim::InspectBlob(blob, brk7sim::InspectOptions{});
    if (const auto* report = std::get_if<brk7sim::DeviceReport>(&inspection)) {
        std::ostringstream sink;
        brk7sim::WriteReportJson(*report, sink);
        brk7sim::WriteReportText(*report, sink);
    }
    const sim::pool::Usage left = sim::pool::Outstanding();
    if (left.blocks != 0) {
        std::fprintf(stderr, "the driver kept %zu pool blocks (%zu bytes) after the inspection\n",
                     size_t(left.blocks), size_t(left.bytes));
        std::abort();
    }
    return 0;
}
