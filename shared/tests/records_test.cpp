// The control channel's records as both sides lay them out.
#include <gtest/gtest.h>

#include <cstring>

#include "shared/asio_control.h"
#include "shared/sample_rates.h"

namespace {

// With one-byte packing, each field follows the last: playbackChannels sits at 2 + 4 = 6.
TEST(ControlRecords, WireLayout) {
    EXPECT_EQ(offsetof(ASIO_FORMAT_RECORD, playbackChannels), 6u);
    EXPECT_EQ(offsetof(ASIO_FORMAT_RECORD, playbackBits), 10u);
    EXPECT_EQ(offsetof(ASIO_FORMAT_RECORD, captureChannels), 14u);
    // Four-byte packing: safetyPercent follows three uint32 fields at 12, then the two uint16
    // fields at 16 and 18, leaving eventHandle at 20.
    EXPECT_EQ(offsetof(ASIO_PREPARE_REQUEST, safetyPercent), 12u);
    EXPECT_EQ(offsetof(ASIO_PREPARE_REQUEST, dsdMode), 16u);
    EXPECT_EQ(offsetof(ASIO_PREPARE_REQUEST, sampleType), 18u);
    EXPECT_EQ(offsetof(SharedFifoHeader, adjust), 20u);
    EXPECT_EQ(offsetof(SharedFifoHeader, resetFlag), 24u);

    // Three records back to back, as a query sends them.
    unsigned char wire[3 * 22] = {};
    // Copied to offset 22, where a query's second record starts.
    ASIO_FORMAT_RECORD second = {3, 96000, 2, 32, 2, 32};
    std::memcpy(wire + 22, &second, sizeof second);
    EXPECT_EQ(wire[22], 3);
    // This reads a little-endian layout: sampleType's low byte is at 22 and the rate starts at 24.
    // 96000 is 0x017700, so its three low bytes hold the whole value.
    EXPECT_EQ(wire[24] | wire[25] << 8 | wire[26] << 16, 96000);
}

TEST(ControlRecords, CodesFollowTheFunctionNumbers) {
    const struct {
        unsigned code, value;
    } codes[] = {
        {IOCTL_ASIO_GET_RATE_RANGE, 0x222000}, {IOCTL_ASIO_SET_WAVE_FORMAT, 0x222020},
        {IOCTL_ASIO_ACQUIRE, 0x222040},        {IOCTL_ASIO_RELEASE, 0x222054},
        {IOCTL_ASIO_GET_POSITION, 0x222068},   {IOCTL_ASIO_SET_CLIENT_POSITION, 0x22206C},
        {IOCTL_ASIO_INJECT_CAPTURE_ERROR, 0x222074},
    };
    for (const auto& c : codes) EXPECT_EQ(c.code, c.value);
}

TEST(SampleRates, FamiliesAndDsdWordRates) {
    int dsd = 0;
    for (const Brk7SampleRate& rate : kBrk7SampleRates) {
        const uint32_t base = rate.family == kRateFamily44100 ? 44100 : rate.family == kRateFamily48000 ? 48000 : 32000;
        // DSD runs at 64, 128, 256 or 512 times its PCM family's base rate.
        EXPECT_EQ(rate.hertz % (rate.dsd ? 64 * base : base), 0u) << rate.hertz;
        dsd += rate.dsd;
    }
    // 19 rows, 8 of them DSD; adding or removing a rate must update both counts.
    EXPECT_EQ(sizeof kBrk7SampleRates / sizeof kBrk7SampleRates[0], 19u);
    EXPECT_EQ(dsd, 8);
}

}  // namespace
