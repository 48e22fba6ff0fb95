/*
 * Decides what the stored sample rate becomes after a host ends. DSD bit rates become the word
 * rate the device streams at. Under kDriver, a rate in neither list falls back to 44100.
 * ApplyHostEndRate reads, decides and writes only when a change is needed.
 */
#include "host_end_rate.h"

#include <algorithm>
#include <iterator>

namespace brk7 {
namespace {

// DSD travels as 32-bit frames at its bit rate / 32.
constexpr DWORD kDsdBitsPerWord = 32;
constexpr DWORD kDsdBitRates[] = {2822400, 3072000, 5644800, 6144000, 11289600, 12288000, 22579200, 24576000};
constexpr DWORD kPcmRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};
constexpr DWORD kFallbackRate = 44100;

template <std::size_t N>
bool Contains(const DWORD (&rates)[N], DWORD rate) {
    return std::find(std::begin(rates), std::end(rates), rate) != std::end(rates);
}

}  // namespace

DWORD RateAfterHostEnd(DWORD storedRate, HostEndRule rule) noexcept {
    // For example, 2822400 / 32 = 88200 and 5644800 / 32 = 176400.
    if (Contains(kDsdBitRates, storedRate)) {
        return storedRate / kDsdBitsPerWord;
    }
    // Under kPanel, an unknown rate is left as it is.
    if (rule == HostEndRule::kDriver && !Contains(kPcmRates, storedRate)) {
        return kFallbackRate;
    }
    return 0;
}

void ApplyHostEndRate(CmnRegUtil& settings, HostEndRule rule) {
    // A failed read yields 0, which is in neither list, so under kDriver it becomes 44100.
    const DWORD replacement = RateAfterHostEnd(settings.readSamplingRate(), rule);
    if (replacement != 0) {
        settings.writeSamplingRate(replacement);
    }
}

}  // namespace brk7
