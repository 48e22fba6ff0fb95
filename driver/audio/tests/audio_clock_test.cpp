// Clock sources and selectors against scripted class requests.
#include <gtest/gtest.h>

#include "audio/audio_clock.h"
#include "fake_entity_owner.h"

namespace {

// Request codes (CUR, RANGE) and clock-source control selectors (sampling frequency, validity) in
// the order owner.Answer takes them: request, then selector, then entity ID. kCur and kFrequency
// share the value 1 but fill different slots.
constexpr UCHAR kCur = 1;
constexpr UCHAR kRange = 2;
constexpr UCHAR kFrequency = 1;
constexpr UCHAR kValidity = 2;

// Release 2.0 clock source: bClockID, bmAttributes, bmControls (bit 2 = validity readable).
std::vector<UCHAR> ClockSource(UCHAR id, UCHAR controls = 0x07) {
    // bLength 8, class-specific interface type 0x24 and subtype 10 come first, then bClockID,
    // bmAttributes, bmControls, bAssocTerminal and the string index. The default 0x07 makes
    // frequency read/write and validity readable, while 0x03 leaves validity out.
    return {8, 0x24, 10, id, 0x03, controls, 0, 0};
}
// bLength is 7 plus one byte per input pin, so two sources give a 9-byte descriptor. bNrInPins
// follows the ID, and the source IDs follow it in pin order.
std::vector<UCHAR> ClockSelector(UCHAR id, std::vector<UCHAR> sources) {
    std::vector<UCHAR> d = {UCHAR(7 + sources.size()), 0x24, 11, id, UCHAR(sources.size())};
    for (UCHAR source : sources) d.push_back(source);
    d.push_back(0x03);  // bmControls
    d.push_back(0);     // iClockSelector
    return d;
}

TEST(ClockSource, RateSupportFollowsTheSubranges) {
    struct Case {
        std::vector<UCHAR> ranges;
        ULONG rate;
        NTSTATUS expected;
    };
    // A subrange with distinct ends and zero resolution accepts no rate, not even its ends. With a
    // resolution, only min plus a whole number of steps up to max is accepted: 64000 = 32000 + 2 ×
    // 16000 passes, while 44100 and 208000 (past 192000) do not.
    const Case cases[] = {
        {RangeReply({{44100, 48000, 0}, {88200, 96000, 0}}), 48000, STATUS_NOT_SUPPORTED},
        {RangeReply({{44100, 48000, 0}, {88200, 96000, 0}}), 96000, STATUS_NOT_SUPPORTED},
        {RangeReply({{44100, 48000, 0}, {88200, 96000, 0}}), 44100, STATUS_NOT_SUPPORTED},
        {RangeReply({{44100, 44100, 0}, {48000, 48000, 0}}), 44100, STATUS_SUCCESS},
        {RangeReply({{44100, 44100, 0}, {48000, 48000, 0}}), 48000, STATUS_SUCCESS},
        {RangeReply({{44100, 44100, 0}, {48000, 48000, 0}}), 96000, STATUS_NOT_SUPPORTED},
        {RangeReply({{32000, 192000, 16000}}), 48000, STATUS_SUCCESS},
        {RangeReply({{32000, 192000, 16000}}), 64000, STATUS_SUCCESS},
        {RangeReply({{32000, 192000, 16000}}), 44100, STATUS_NOT_SUPPORTED},
        {RangeReply({{32000, 192000, 16000}}), 208000, STATUS_NOT_SUPPORTED},
        {RangeReply({}), 48000, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        // A fresh owner per case starts the request log at zero, so the counts below are exact.
        FakeEntityOwner owner(true);
        auto* clock = owner.Add<CUSBAudioClockSource>(ClockSource(0x28));
        owner.Answer(kRange, kFrequency, 0x28, c.ranges);
        EXPECT_EQ(clock->IsSampleRateSupported(c.rate), c.expected) << c.rate;
        // There are two reads even for zero subranges: a first read of 16 bytes, then one sized to
        // the count it returned.
        ASSERT_EQ(owner.requests.size(), 2u);
        EXPECT_EQ(owner.requests[0].length, 16u);
        // c.ranges.size() - 2 is the number of subrange bytes, so this is the whole reply length:
        // two subranges give 2 + 12 × 24 / 12 = 26 bytes, and the empty reply gives 2.
        EXPECT_EQ(owner.requests[1].length, 2u + 12u * (c.ranges.size() - 2) / 12u);
    }
}

// Only what the device sent counts: a reply cut inside the subranges leaves the missing ones
// unknown, never zero-filled ranges that would make 0 Hz a rate.
TEST(ClockSource, AShortRangeReplyOffersOnlyTheSubrangesThatCame) {
    std::vector<UCHAR> cut = RangeReply({{44100, 44100, 0}, {48000, 48000, 0}, {96000, 96000, 0}});
    // This leaves 19 bytes: the two-byte count still says 3, the first subrange is whole, and the
    // second stops after 5 of its 12 bytes, so only 44100 can be offered.
    cut.resize(2 + 12 + 5);
    const struct {
        ULONG rate;
        NTSTATUS expected;
    } cases[] = {{44100, STATUS_SUCCESS}, {48000, STATUS_NOT_SUPPORTED}, {0, STATUS_NOT_SUPPORTED}};
    for (const auto& c : cases) {
        FakeEntityOwner owner(true);
        auto* clock = owner.Add<CUSBAudioClockSource>(ClockSource(0x28));
        owner.Answer(kRange, kFrequency, 0x28, cut);
        EXPECT_EQ(clock->IsSampleRateSupported(c.rate), c.expected) << c.rate;
    }
    FakeEntityOwner owner(true);
    auto* clock = owner.Add<CUSBAudioClockSource>(ClockSource(0x28));
    owner.Answer(kRange, kFrequency, 0x28, cut);
    ULONG minimum = 0;
    ULONG maximum = 0;
    // Bounds of 0 and 0xFFFFFFFF filter nothing, so both ends come from the one complete subrange.
    ASSERT_EQ(clock->GetSampleRateRange(&minimum, &maximum, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(minimum, 44100u);
    EXPECT_EQ(maximum, 44100u);

    FakeEntityOwner mute(true);
    auto* silent = mute.Add<CUSBAudioClockSource>(ClockSource(0x28));
    // A single byte cannot hold the two-byte count, and that fails the call rather than reading as
    // zero subranges.
    mute.Answer(kRange, kFrequency, 0x28, {3});
    EXPECT_EQ(silent->IsSampleRateSupported(48000), STATUS_UNSUCCESSFUL) << "not even the count came";
}

TEST(ClockSource, TooManySubrangesFailWithoutASecondRequest) {
    FakeEntityOwner owner(true);
    auto* clock = owner.Add<CUSBAudioClockSource>(ClockSource(0x28));
    // The little-endian count 0x1556 = 5462 asks for 2 + 12 × 5462 = 65546 bytes, past the 65535
    // that a setup packet's 16-bit length can carry; 5461 would need 65534 and fit.
    owner.Answer(kRange, kFrequency, 0x28, {0x56, 0x15});  // 5462
    EXPECT_EQ(clock->IsSampleRateSupported(48000), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(owner.requests.size(), 1u);
}

TEST(ClockSource, RangeTakesTheFirstSubrangeAndNarrowsWithinTheBounds) {
    FakeEntityOwner owner(true);
    auto* clock = owner.Add<CUSBAudioClockSource>(ClockSource(0x28));
    owner.Answer(kRange, kFrequency, 0x28,
                 RangeReply({{48000, 48000, 0}, {44100, 44100, 0}, {32000, 32000, 0}, {192000, 192000, 0}}));
    // Nonzero start values show that both outputs get written.
    ULONG minimum = 1, maximum = 1;
    // The first subrange, 48000, seeds both minimum and maximum, and 44100 then lowers the
    // minimum. The two subranges outside 40000..100000 are skipped, not clamped.
    ASSERT_EQ(clock->GetSampleRateRange(&minimum, &maximum, 40000, 100000), STATUS_SUCCESS);
    EXPECT_EQ(minimum, 44100u) << "32000 is below the lower bound";
    EXPECT_EQ(maximum, 48000u) << "192000 is above the upper bound";
}

TEST(ClockSource, RateAndValidityRequests) {
    FakeEntityOwner owner(true);
    auto* readable = owner.Add<CUSBAudioClockSource>(ClockSource(0x28, 0x07));
    // Controls 0x03 leave validity unreadable, which the last check relies on.
    auto* silent = owner.Add<CUSBAudioClockSource>(ClockSource(0x29, 0x03));
    // 0x0000AC44 in little-endian order is 44100.
    owner.Answer(kCur, kFrequency, 0x28, {0x44, 0xAC, 0x00, 0x00});
    ULONG rate = 0;
    ASSERT_EQ(readable->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 44100u);
    // 96000 is 0x00017700, sent as four little-endian bytes in a class, host-to-device,
    // interface-recipient request (0x21).
    ASSERT_EQ(readable->SetSampleRate(96000), STATUS_SUCCESS);
    EXPECT_EQ(owner.requests.back().requestType, 0x21);
    EXPECT_EQ(owner.requests.back().dataOut, (std::vector<UCHAR>{0x00, 0x77, 0x01, 0x00}));

    // Nothing answers validity yet, so the request stalls, and a failed read counts as invalid.
    EXPECT_FALSE(readable->IsValid()) << "validity read stalls";
    owner.Answer(kCur, kValidity, 0x28, {0});
    EXPECT_FALSE(readable->IsValid());
    owner.Answer(kCur, kValidity, 0x28, {1});
    EXPECT_TRUE(readable->IsValid());
    // The log size is taken here so the next check can show that no request went out.
    const size_t before = owner.requests.size();
    EXPECT_TRUE(silent->IsValid()) << "no readable validity control: valid without asking";
    EXPECT_EQ(owner.requests.size(), before);
}

TEST(ClockSelector, FollowsTheSelectedInput) {
    struct Case {
        std::vector<UCHAR> cur;
        bool valid;
        ULONG rate;
    };
    // The selector's CUR is a 1-based pin number. 1 picks 0x28 at 44100 and 2 picks 0x29 at 0xBB80
    // = 48000, while 0 and a pin past bNrInPins make the selector invalid and its rate unreadable.
    const Case cases[] = {
        {{1}, true, 44100},
        {{2}, true, 48000},
        {{0}, false, 0},
        {{3}, false, 0},
    };
    for (const Case& c : cases) {
        FakeEntityOwner owner(true);
        auto* selector = owner.Add<CUSBAudioClockSelector>(ClockSelector(0x30, {0x28, 0x29}));
        // Both sources use controls 0x03, so their own validity needs no answer.
        owner.Add<CUSBAudioClockSource>(ClockSource(0x28, 0x03));
        owner.Add<CUSBAudioClockSource>(ClockSource(0x29, 0x03));
        owner.Answer(kCur, kFrequency, 0x28, {0x44, 0xAC, 0, 0});
        owner.Answer(kCur, kFrequency, 0x29, {0x80, 0xBB, 0, 0});
        owner.Answer(kCur, 1 /* selector control */, 0x30, c.cur);
        EXPECT_EQ(selector->IsValid(), c.valid) << int(c.cur[0]);
        ULONG rate = 0;
        const NTSTATUS status = selector->GetSampleRate(&rate);
        EXPECT_EQ(NT_SUCCESS(status), c.valid) << int(c.cur[0]);
        if (c.valid) {
            EXPECT_EQ(rate, c.rate);
        }
    }
}

TEST(ClockSelector, SetSampleRateSwitchesToTheFirstInputThatSupportsIt) {
    FakeEntityOwner owner(true);
    // Input 0x28 offers only 44100 and 0x29 offers 48000 and 96000, so setting 96000 must pass
    // over the first pin.
    auto* selector = owner.Add<CUSBAudioClockSelector>(ClockSelector(0x30, {0x28, 0x29}));
    owner.Add<CUSBAudioClockSource>(ClockSource(0x28));
    owner.Add<CUSBAudioClockSource>(ClockSource(0x29));
    owner.Answer(kRange, kFrequency, 0x28, RangeReply({{44100, 44100, 0}}));
    owner.Answer(kRange, kFrequency, 0x29, RangeReply({{48000, 48000, 0}, {96000, 96000, 0}}));
    ASSERT_EQ(selector->SetSampleRate(96000), STATUS_SUCCESS);
    const RecordedRequest& last = owner.requests.back();
    EXPECT_EQ(last.entityId, 0x30);
    EXPECT_EQ(last.dataOut, std::vector<UCHAR>{2}) << "SET CUR of the selector to its second pin";
    // The rate goes to the chosen source before the selector switches, so it is the second-last
    // request.
    const RecordedRequest& rateSet = owner.requests[owner.requests.size() - 2];
    EXPECT_EQ(rateSet.entityId, 0x29);
    EXPECT_EQ(rateSet.dataOut, (std::vector<UCHAR>{0x00, 0x77, 0x01, 0x00}));

    // 22050 is offered by neither source.
    EXPECT_EQ(selector->SetSampleRate(22050), STATUS_NOT_SUPPORTED);
    ULONG minimum = 0, maximum = 0;
    // The range spans every source the selector can reach: 44100 from 0x28 and 96000 from 0x29.
    ASSERT_EQ(selector->GetSampleRateRange(&minimum, &maximum, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(minimum, 44100u);
    EXPECT_EQ(maximum, 96000u);
    // GetSourceId takes a 0-based index, while the SET CUR above carried the 1-based pin 2. Index
    // 2 equals bNrInPins and has no source.
    EXPECT_EQ(selector->GetSourceId(1), 0x29u);
    EXPECT_EQ(selector->GetSourceId(2), kNoSourceId);
}

TEST(ClockSelector, AnInputNamingNoClockOrALoopFailsInsteadOfRecursing) {
    FakeEntityOwner owner(true);
    // 0x77 is never added, and 0x31 and 0x32 name each other, so following either selector's input
    // reaches no clock source.
    auto* dangling = owner.Add<CUSBAudioClockSelector>(ClockSelector(0x30, {0x77}));
    auto* first = owner.Add<CUSBAudioClockSelector>(ClockSelector(0x31, {0x32}));
    // This selector exists only to close the loop with 0x31.
    owner.Add<CUSBAudioClockSelector>(ClockSelector(0x32, {0x31}));
    ULONG rate = 0, minimum = 0, maximum = 0;
    for (CUSBAudioClockSelector* selector : {dangling, first}) {
        EXPECT_EQ(selector->IsSampleRateSupported(48000), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(selector->SetSampleRate(48000), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(selector->GetSampleRate(&rate), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(selector->GetSampleRateRange(&minimum, &maximum, 0, 0xFFFFFFFF), STATUS_NOT_SUPPORTED);
        EXPECT_FALSE(selector->IsValid());
    }
}

TEST(ClockEntities, LinkOnlyUnderRelease2) {
    // false builds a release 1.0 owner, under which linking a clock source is refused.
    FakeEntityOwner release1(false);
    release1.Add<CUSBAudioClockSource>(ClockSource(0x28));
    EXPECT_EQ(release1.LinkAll(), STATUS_NOT_SUPPORTED);
    FakeEntityOwner release2(true);
    release2.Add<CUSBAudioClockSource>(ClockSource(0x28));
    EXPECT_EQ(release2.LinkAll(), STATUS_SUCCESS);
}

}  // namespace
