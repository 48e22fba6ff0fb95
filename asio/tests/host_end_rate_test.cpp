// The stored rate after a host let the driver go.
#include "common/host_end_rate.h"

#include <gtest/gtest.h>

namespace brk7 {
namespace {

struct HostEndCase {
    DWORD stored;
    DWORD byDriver;  // 0: left as it is
    DWORD byPanel;
};

const HostEndCase kCases[] = {
    // DSD bit rates: their word rate, whoever applies the rule.
    {2822400, 88200, 88200},
    {3072000, 96000, 96000},
    {5644800, 176400, 176400},
    {6144000, 192000, 192000},
    {11289600, 352800, 352800},
    {12288000, 384000, 384000},
    {22579200, 705600, 705600},
    {24576000, 768000, 768000},
    // PCM rates stay.
    {32000, 0, 0},
    {44100, 0, 0},
    {48000, 0, 0},
    {88200, 0, 0},
    {96000, 0, 0},
    {176400, 0, 0},
    {192000, 0, 0},
    {352800, 0, 0},
    {384000, 0, 0},
    {705600, 0, 0},
    {768000, 0, 0},
    // Anything else: 44100 from the driver, left alone by the panel.
    {22050, 44100, 0},
    {0, 44100, 0},         // what an unreadable value reads as
    {45158400, 44100, 0},  // a DSD rate a host may ask for but the settings never keep
};

TEST(HostEndRate, DsdBecomesItsWordRateAndTheDriverAlsoReplacesUnknownRates) {
    for (const HostEndCase& c : kCases) {
        EXPECT_EQ(RateAfterHostEnd(c.stored, HostEndRule::kDriver), c.byDriver) << c.stored;
        EXPECT_EQ(RateAfterHostEnd(c.stored, HostEndRule::kPanel), c.byPanel) << c.stored;
    }
}

}  // namespace
}  // namespace brk7
