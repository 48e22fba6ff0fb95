/*
 * Passes each known rate through the driver's own SubdeviceNameForRate, with 0 first and each DSD
 * rate divided by BRK7_DSD_BITS_PER_WORD, and keeps only the names it returns.
 */
#include "driver_subdevice_names.h"

#include "core/subdevice_registration.h"
#include "shared/sample_rates.h"

namespace package_test {

std::vector<std::u16string> DriverSubdeviceNames() {
    std::vector<ULONG> rates = {0};
    for (const Brk7SampleRate& rate : kBrk7SampleRates) {
        rates.push_back(rate.dsd ? rate.hertz / BRK7_DSD_BITS_PER_WORD : rate.hertz);
    }
    std::vector<std::u16string> names;
    for (ULONG rate : rates) {
        if (const WCHAR* name = SubdeviceNameForRate(rate)) names.emplace_back(name);
    }
    return names;
}

}  // namespace package_test
