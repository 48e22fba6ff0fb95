// The stream checker: each kind of discontinuity reported where it begins, and the bus time of
// every played frame, first on synthetic streams, then on a device playing as the bus runs.
#include <gtest/gtest.h>

#include "bus_host.h"
#include "sim/audio_catalogue.h"
#include "sim/audio_test_signal.h"
#include "sim/stream_checker.h"

namespace sim::audio::testing {
namespace {

constexpr SignalFormat kStereo24{2, 24, 4};
using Kind = StreamEvent::Kind;

// Stereo signal frames for the given frame numbers; -1 is a silent frame.
std::vector<LONG> Frames(const std::vector<LONGLONG>& numbers) {
    std::vector<LONG> samples;
    for (LONGLONG n : numbers) {
        for (UCHAR c = 0; c < 2; ++c) samples.push_back(n < 0 ? 0 : CaptureSample(ULONGLONG(n), c, 24, 4));
    }
    return samples;
}

std::vector<LONGLONG> Numbers(LONGLONG first, LONGLONG count) {
    std::vector<LONGLONG> numbers;
    for (LONGLONG n = first; n < first + count; ++n) numbers.push_back(n);
    return numbers;
}

std::vector<LONGLONG> Join(std::initializer_list<std::vector<LONGLONG>> parts) {
    std::vector<LONGLONG> joined;
    for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

struct CheckerCase {
    const char* what;
    std::vector<LONGLONG> frames;
    std::vector<StreamEvent> expected;  // busMicroframe: the block index the frame was fed in
};

const CheckerCase kCheckerCases[] = {
    {"clean, after leading silence", Join({{-1, -1}, Numbers(0, 40)}), {}},
    {"dropped", Join({Numbers(0, 10), Numbers(15, 10)}), {{Kind::Dropped, 10, 1, 5}}},
    {"duplicated block", Join({Numbers(0, 12), Numbers(4, 10)}), {{Kind::Duplicated, 12, 1, 8}}},
    {"repeated frame", Join({Numbers(0, 10), {9, 9}, Numbers(10, 5)}), {{Kind::Repeated, 10, 1, 2}}},
    {"inserted silence", Join({Numbers(0, 10), {-1, -1, -1}, Numbers(10, 5)}), {{Kind::Silence, 10, 1, 3}}},
    {"silence instead of frames", Join({Numbers(0, 10), {-1, -1}, Numbers(12, 5)}),
     {{Kind::Silence, 10, 1, 2}, {Kind::Dropped, 12, 1, 2}}},
};

TEST(StreamChecker, ReportsEachDiscontinuityWhereItBegins) {
    for (const CheckerCase& c : kCheckerCases) {
        StreamChecker checker(kStereo24);
        const std::vector<LONG> samples = Frames(c.frames);
        // Fed in blocks of 8 frames, block k at bus microframe k.
        for (size_t f = 0; f < c.frames.size(); f += 8) {
            const ULONG frames = ULONG(std::min<size_t>(8, c.frames.size() - f));
            checker.Feed(samples.data() + 2 * f, frames, f / 8);
        }
        const std::vector<StreamEvent> events = checker.Events();
        ASSERT_EQ(events.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].kind, c.expected[i].kind) << c.what;
            EXPECT_EQ(events[i].position, c.expected[i].position) << c.what;
            EXPECT_EQ(events[i].busMicroframe, c.expected[i].position / 8) << c.what;
            EXPECT_EQ(events[i].frames, c.expected[i].frames) << c.what;
        }
        EXPECT_EQ(checker.FramesFed(), c.frames.size()) << c.what;
    }
}

TEST(StreamChecker, SwappedChannelsAndForeignSamplesAreReported) {
    StreamChecker checker(kStereo24);
    std::vector<LONG> samples = Frames(Numbers(0, 8));
    std::swap(samples[6], samples[7]);  // frame 3's channels
    samples[10] = 0x1234;               // frame 5 left: not the signal
    checker.Feed(samples.data(), 8, 7);
    const std::vector<StreamEvent> events = checker.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::SwappedChannels);
    EXPECT_EQ(events[0].position, 3u);
    EXPECT_EQ(events[1].kind, Kind::NotTheSignal);
    EXPECT_EQ(events[1].position, 5u);
}

// The device plays what the host sends, with an underrun in the middle: the checker, fed as the
// device plays, sees the silence at the frame and bus time it played, and knows when each
// signal frame left the device.
TEST(StreamChecker, FollowsADevicePlayingOnTheBus) {
    BusHost host(FindProfile("hs-async-dac-2.0")->profile);
    std::vector<UCHAR> rate = {0x80, 0xBB, 0, 0};  // 48000
    ASSERT_TRUE(NT_SUCCESS(host.Control(0x21, 0x01, 0x0100, 0x29 << 8, rate)));
    ASSERT_TRUE(NT_SUCCESS(host.SelectAlternate(1, 2)));  // 24 bits in 4 bytes
    StreamChecker checker(kStereo24);
    host.Audio().SetPlaybackObserver(1, checker.Observer());
    ULONGLONG next = 0;
    const auto signal = [&](ULONG packets) {
        Packets out(packets, std::vector<UCHAR>(6 * 8));
        for (auto& packet : out) {
            for (ULONG f = 0; f < 6; ++f, ++next) {
                for (UCHAR c = 0; c < 2; ++c) WriteContainer(&packet[(f * 2 + c) * 4], 4, CaptureSample(next, c, 24, 4));
            }
        }
        return out;
    };
    host.QueueOut(0x01, signal(64));
    host.QueueOut(0x01, Packets(16, std::vector<UCHAR>()));  // 2 ms without data: 1 ms of silence
    host.QueueOut(0x01, signal(64));
    ASSERT_TRUE(host.RunUntilComplete());
    host.Audio().SetPlaybackObserver(1, nullptr);
    const std::vector<StreamEvent> events = checker.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Silence);
    EXPECT_EQ(events[0].frames, 48u);
    EXPECT_EQ(events[0].position, 64u * 6) << "all of the first transfer played, then the silence";
    EXPECT_EQ(checker.FirstSignalFrame(), 0u);
    // The first transfer's packets go out from microframe p0; the device starts one microframe
    // after its 1 ms start fill and then plays 6 frames per microframe.
    const std::optional<ULONGLONG> first = checker.PlayedAt(0);
    const std::optional<ULONGLONG> later = checker.PlayedAt(100 * 6);
    ASSERT_TRUE(first && later);
    EXPECT_EQ(*later - *first, 100u + 8u) << "100 microframes of frames, plus the 8 of silence";
}

}  // namespace
}  // namespace sim::audio::testing
