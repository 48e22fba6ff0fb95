// When an ASIO host lets the driver go, the stored sample rate must again be a PCM rate.
#pragma once

#include "cmn_reg_util.h"

namespace brk7 {

enum class HostEndRule {
    kDriver,  // DSD bit rates become their word rate; a rate in neither list becomes 44100
    kPanel,   // only DSD bit rates are replaced
};

// The rate to store after the host ended, or 0 when the stored rate stays as it is.
DWORD RateAfterHostEnd(DWORD storedRate, HostEndRule rule) noexcept;

// Applies the rule to "sampling_rate". The caller holds the driver mutex.
void ApplyHostEndRate(CmnRegUtil& settings, HostEndRule rule);

}  // namespace brk7
