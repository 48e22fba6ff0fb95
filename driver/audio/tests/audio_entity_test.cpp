// Terminals and units over hand-written descriptors: IDs, names, sources, links, connectors.
#include <gtest/gtest.h>

#include <string>

#include "audio/audio_clock.h"
#include "audio/audio_feature_unit.h"
#include "audio/audio_terminal.h"
#include "fake_entity_owner.h"

namespace {

// Release 2.0 layouts.
std::vector<UCHAR> InputTerminal2(UCHAR id, UCHAR clock, USHORT controls = 0) {
    // The 17 bytes are subtype 2, ID, wTerminalType 0x0101, bAssocTerminal, bCSourceID set to the
    // clock, bNrChannels 2, a 4-byte channel config of 3 and iChannelNames. bmControls follows as
    // a little-endian word at offsets 14 and 15, then iTerminal.
    return {17, 0x24, 2, id, 0x01, 0x01, 0, clock, 2, 3, 0, 0, 0, 0, UCHAR(controls), UCHAR(controls >> 8), 0};
}
std::vector<UCHAR> OutputTerminal2(UCHAR id, UCHAR source, UCHAR clock, USHORT controls = 0) {
    // The 12 bytes hold terminal type 0x0301, bAssocTerminal, bSourceID and bCSourceID. bmControls
    // follows as a word at offsets 9 and 10, then iTerminal.
    return {12, 0x24, 3, id, 0x01, 0x03, 0, source, clock, UCHAR(controls), UCHAR(controls >> 8), 0};
}
// bLength 10 leaves room for exactly one 4-byte bmaControls entry, all zero.
std::vector<UCHAR> FeatureUnit(UCHAR id, UCHAR source) { return {10, 0x24, 6, id, source, 0, 0, 0, 0, 0}; }
std::vector<UCHAR> ClockSource(UCHAR id) { return {8, 0x24, 10, id, 0x03, 0x07, 0, 0}; }
// Release 1.0 layouts.
std::vector<UCHAR> InputTerminal1(UCHAR id) { return {12, 0x24, 2, id, 0x01, 0x01, 0, 2, 3, 0, 0, 0}; }
// This descriptor is 9 bytes, with the source at offset 7 and no clock field.
std::vector<UCHAR> OutputTerminal1(UCHAR id, UCHAR source) { return {9, 0x24, 3, id, 0x01, 0x03, 0, source, 0}; }

TEST(AudioEntities, NamesAreKindAndIdAndTruncateSafely) {
    FakeEntityOwner owner(true);
    struct Case {
        CUSBAudioEntity* entity;
        const char* name;
    };
    // Each name is a kind word plus the decimal ID byte at offset 3, up to 255. The unit with
    // subtype 12 reports itself as Dummy.
    const Case cases[] = {
        {owner.Add<CUSBAudioClockSource>(ClockSource(40)), "ClockSource(40)"},
        {owner.Add<CUSBAudioClockSelector>({8, 0x24, 11, 7, 1, 40, 3, 0}), "ClockSelector(7)"},
        {owner.Add<CUSBAudioInputTerminal>(InputTerminal2(1, 40)), "IT(1)"},
        {owner.Add<CUSBAudioOutputTerminal>(OutputTerminal2(255, 1, 40)), "OT(255)"},
        {owner.Add<CUSBAudioFeatureUnit>(FeatureUnit(10, 1)), "Feature(10)"},
        {owner.Add<CUSBAudioProcessingUnit>({13, 0x24, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "Processing(0)"},
        {owner.Add<CUSBAudioPlaceholderUnit>({6, 0x24, 12, 99, 40, 0}), "Dummy(99)"},
    };
    for (const Case& c : cases) {
        char name[32];
        EXPECT_EQ(c.entity->GetName(name, sizeof name), STATUS_SUCCESS);
        EXPECT_STREQ(name, c.name);
        // strlen plus one leaves room for the terminator, so this size succeeds.
        const ULONG exact = ULONG(strlen(c.name)) + 1;
        EXPECT_EQ(c.entity->GetName(name, exact), STATUS_SUCCESS);
        // One byte short reports STATUS_BUFFER_OVERFLOW yet still fills the buffer. For IT(1),
        // exact is 6, and the 5-byte buffer holds the exact - 2 = 4 characters IT(1 plus the
        // terminator.
        EXPECT_EQ(c.entity->GetName(name, exact - 1), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(std::string(name), std::string(c.name, exact - 2)) << "cut, and terminated";
    }
}

TEST(AudioEntities, SourceIdsOfEachKind) {
    FakeEntityOwner owner(true);
    auto* output = owner.Add<CUSBAudioOutputTerminal>(OutputTerminal2(3, 10, 40));
    auto* feature = owner.Add<CUSBAudioFeatureUnit>(FeatureUnit(10, 1));
    auto* input = owner.Add<CUSBAudioInputTerminal>(InputTerminal2(1, 40));
    // bLength 9 covers two input pins, 40 and 41, then bmControls 3 and iClockSelector 0.
    auto* selector = owner.Add<CUSBAudioClockSelector>({9, 0x24, 11, 7, 2, 40, 41, 3, 0});
    EXPECT_EQ(output->GetSourceId(0), 10u);
    EXPECT_EQ(feature->GetSourceId(0), 1u);
    // A feature unit has one input, so index 1 has no source.
    EXPECT_EQ(feature->GetSourceId(1), kNoSourceId);
    // Input terminals take no source at any index.
    EXPECT_EQ(input->GetSourceId(0), kNoSourceId);
    EXPECT_EQ(selector->GetSourceId(0), 40u);
    EXPECT_EQ(selector->GetSourceId(1), 41u);
    EXPECT_EQ(selector->GetSourceId(2), kNoSourceId) << "index bNrInPins";
}

TEST(AudioEntities, LinksResolveNamedEntities) {
    FakeEntityOwner owner(true);
    auto* clock = owner.Add<CUSBAudioClockSource>(ClockSource(40));
    auto* input = owner.Add<CUSBAudioInputTerminal>(InputTerminal2(1, 40));
    auto* feature = owner.Add<CUSBAudioFeatureUnit>(FeatureUnit(10, 1));
    auto* output = owner.Add<CUSBAudioOutputTerminal>(OutputTerminal2(3, 10, 40));
    // LinkAll turns the IDs in each descriptor into entity pointers. Every entity named here is
    // present, so it succeeds.
    EXPECT_EQ(owner.LinkAll(), STATUS_SUCCESS);
    EXPECT_EQ(input->ClockEntity(), clock);
    EXPECT_EQ(feature->Source(), input);
    EXPECT_EQ(output->Source(), feature);
    EXPECT_EQ(output->ClockEntity(), clock);
    // The clock ID still reads from the descriptor after linking.
    EXPECT_EQ(input->GetClockSourceId(), 40u);
}

TEST(AudioEntities, LinkFailuresPerKind) {
    struct Case {
        const char* what;
        bool release2;
        // Captureless lambdas convert to this plain function pointer.
        void (*build)(FakeEntityOwner&);
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"2.0 input terminal without its clock", true,
         [](FakeEntityOwner& o) { o.Add<CUSBAudioInputTerminal>(InputTerminal2(1, 40)); }, STATUS_NOT_SUPPORTED},
        {"2.0 input terminal whose clock ID names a unit", true,
         [](FakeEntityOwner& o) {
             // The unit names itself as its source, so ID 40 exists but is not a clock entity.
             o.Add<CUSBAudioFeatureUnit>(FeatureUnit(40, 40));
             o.Add<CUSBAudioInputTerminal>(InputTerminal2(1, 40));
         },
         STATUS_NOT_SUPPORTED},
        {"output terminal whose source is missing", true,
         [](FakeEntityOwner& o) {
             o.Add<CUSBAudioClockSource>(ClockSource(40));
             // Source ID 9 is absent while clock 40 is present, so only the source lookup can
             // fail.
             o.Add<CUSBAudioOutputTerminal>(OutputTerminal2(3, 9, 40));
         },
         STATUS_NOT_SUPPORTED},
        {"1.0 terminals need no clock", false,
         [](FakeEntityOwner& o) {
             o.Add<CUSBAudioInputTerminal>(InputTerminal1(1));
             o.Add<CUSBAudioOutputTerminal>(OutputTerminal1(3, 1));
         },
         STATUS_SUCCESS},
        {"1.0 processing unit last", false,
         [](FakeEntityOwner& o) {
             o.Add<CUSBAudioInputTerminal>(InputTerminal1(1));
             // bNrInPins at offset 6 is 0. A processing unit makes linking report
             // STATUS_NOT_IMPLEMENTED rather than STATUS_NOT_SUPPORTED.
             o.Add<CUSBAudioProcessingUnit>({13, 0x24, 7, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0});
         },
         STATUS_NOT_IMPLEMENTED},
        {"feature unit whose source is missing", false,
         [](FakeEntityOwner& o) { o.Add<CUSBAudioFeatureUnit>(FeatureUnit(10, 1)); }, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        // A fresh owner per case keeps the entities of one case from satisfying another.
        FakeEntityOwner owner(c.release2);
        c.build(owner);
        EXPECT_EQ(owner.LinkAll(), c.expected) << c.what;
    }
}

TEST(AudioTerminals, ControlsAndConnectorState) {
    FakeEntityOwner owner(true);
    owner.Add<CUSBAudioClockSource>(ClockSource(40));
    // Connector control (bits 3..2): 01 readable, 11 read/write, 10 invalid, 00 absent.
    auto* readable = owner.Add<CUSBAudioInputTerminal>(InputTerminal2(1, 40, 0x0004));
    auto* readWrite = owner.Add<CUSBAudioOutputTerminal>(OutputTerminal2(2, 1, 40, 0x000C));
    auto* invalid = owner.Add<CUSBAudioInputTerminal>(InputTerminal2(4, 40, 0x0008));
    auto* absent = owner.Add<CUSBAudioInputTerminal>(InputTerminal2(5, 40, 0x0000));
    // IsControlReadable takes a 0-based field index, where field n is bits 2n+1..2n of bmControls.
    // Index 1 is the connector field, and 0x0004 >> 2 & 3 = 01 is readable.
    EXPECT_TRUE(readable->IsControlReadable(1));
    EXPECT_TRUE(readWrite->IsControlReadable(1));
    EXPECT_FALSE(invalid->IsControlReadable(1));
    EXPECT_FALSE(absent->IsControlReadable(1));
    EXPECT_FALSE(readable->IsControlReadable(6)) << "input terminals have six control fields";
    EXPECT_FALSE(readWrite->IsControlReadable(5)) << "output terminals have five";

    // These answer CUR (1) of the connector control (2) on entities 1 and 2, six bytes each. The
    // nonzero reply reads as state 1 and the all-zero one as 0.
    owner.Answer(1, 2, 1, {2, 3, 0, 0, 0, 0});
    owner.Answer(1, 2, 2, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(readable->GetConnectorState(), 1);
    EXPECT_EQ(owner.requests.back().length, 6u);
    EXPECT_EQ(owner.requests.back().controlSelector, 2);
    EXPECT_EQ(readWrite->GetConnectorState(), 0);
    const size_t before = owner.requests.size();
    // A connector field of 10 or 00 returns -1 before any request.
    EXPECT_EQ(invalid->GetConnectorState(), -1);
    EXPECT_EQ(absent->GetConnectorState(), -1);
    EXPECT_EQ(owner.requests.size(), before) << "no request for an unreadable connector";

    FakeEntityOwner release1(false);
    // A release 1.0 input terminal has no bmControls and no clock field, so its controls read 0,
    // its clock ID is kNoSourceId and its connector state is -1.
    auto* old = release1.Add<CUSBAudioInputTerminal>(InputTerminal1(1));
    EXPECT_EQ(old->GetControls(), 0);
    EXPECT_EQ(old->GetClockSourceId(), kNoSourceId);
    EXPECT_EQ(old->GetConnectorState(), -1);
}

}  // namespace
