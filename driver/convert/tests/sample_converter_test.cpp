// The converter: which routines Select picks, what it refuses (leaving the converter as it was),
// Reset, and Mix/Copy with the converter's channel counts.
#include "convert/sample_converter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

SampleFormatDescription Format(USHORT dsdMode, USHORT tag, ULONG bits, ULONG channels) {
    return {dsdMode, tag, bits, channels};
}
SampleFormatDescription Pcm(ULONG bits, ULONG channels = 2) {
    return Format(kPcmData, kFormatTagPcm, bits, channels);
}
SampleFormatDescription Float(ULONG channels = 2) {
    return Format(kPcmData, kFormatTagIeeeFloat, 32, channels);
}
SampleFormatDescription Dsd(ULONG bits = 32, ULONG channels = 2) {
    return Format(kDsdData, kFormatTagPcm, bits, channels);
}

struct AcceptedCase {
    const char* what;
    USHORT mixingTag;
    SampleFormatDescription source;
    SampleFormatDescription destination;
    // The table row Select should pick: source + 4 × destination + 16 for float mixing. For
    // example, 17 is 1 + 0 + 16, 24-bit into 16-bit mixed as floats.
    unsigned row;
};

// Mixing tag 1 gives rows below 16, and tag 3 gives rows from 16 on. Where the channel counts
// differ, the row is unchanged and the counts are kept as given.
const AcceptedCase kAcceptedCases[] = {
    {"16 to 16, integer mixing", 1, Pcm(16), Pcm(16), 0},
    {"32 to 16, integer mixing", 1, Pcm(32, 8), Pcm(16, 2), 2},
    {"float to 24, integer mixing", 1, Float(2), Pcm(24, 8), 7},
    {"32 to float, integer mixing", 1, Pcm(32, 1), Float(6), 14},
    {"float to float, integer mixing", 1, Float(), Float(), 15},
    {"24 to 16, float mixing", 3, Pcm(24, 4), Pcm(16, 2), 17},
    {"32 to 32, float mixing", 3, Pcm(32), Pcm(32), 26},
    {"16 to float, float mixing", 3, Pcm(16, 2), Float(8), 28},
    {"float to float, float mixing", 3, Float(), Float(), 31},
};

TEST(SampleConverterSelect, PicksTheRowOfTheFormatsAndMixingDomain) {
    for (const AcceptedCase& c : kAcceptedCases) {
        SCOPED_TRACE(c.what);
        SampleConverter converter;
        converter.Reset();
        ASSERT_EQ(converter.Select(c.mixingTag, c.source, c.destination), STATUS_SUCCESS);
        EXPECT_EQ(converter.MixRoutine(), ConversionTable()[c.row].mix);
        EXPECT_EQ(converter.CopyRoutine(), ConversionTable()[c.row].copy);
        EXPECT_EQ(converter.SourceChannels(), c.source.channels);
        EXPECT_EQ(converter.DestinationChannels(), c.destination.channels);
    }
}

TEST(SampleConverterSelect, DsdBetween32BitContainersCopiesInBothRoutines) {
    SampleConverter converter;
    converter.Reset();
    ASSERT_EQ(converter.Select(kFormatTagPcm, Dsd(32, 2), Dsd(32, 2)), STATUS_SUCCESS);
    // The copy routine of row 10, 32-bit to 32-bit in the integer domain, serves both operations,
    // so DSD words pass bit for bit.
    EXPECT_EQ(converter.CopyRoutine(), ConversionTable()[10].copy);
    EXPECT_EQ(converter.MixRoutine(), ConversionTable()[10].copy);

    // DSD bits are never summed: mixing into a packet that holds other bits overwrites them.
    const std::vector<uint32_t> source = {0x96969696, 0x69696969, 0x12345678, 0xFFFFFFFF};
    std::vector<uint32_t> packet = {0x11111111, 0x22222222, 0x7FFFFFFF, 0x00000001};
    // 2 frames of 2 channels, so four 32-bit words.
    converter.Mix(packet.data(), source.data(), 2);
    EXPECT_EQ(packet, source);
}

struct RefusedCase {
    const char* what;
    USHORT mixingTag;
    SampleFormatDescription source;
    SampleFormatDescription destination;
};

// Covers unknown mixing tags, DSD paired with PCM, DSD in other container sizes, tags or modes,
// and PCM or float widths other than those accepted above; each must give STATUS_NOT_SUPPORTED.
const RefusedCase kRefusedCases[] = {
    {"24-bit PCM source, DSD destination", 1, Pcm(24), Dsd()},
    {"DSD source, 32-bit PCM destination", 1, Dsd(), Pcm(32)},
    {"DSD mode 2 on both sides", 1, Format(2, 1, 32, 2), Format(2, 1, 32, 2)},
    {"mixing tag 6", 6, Pcm(16), Pcm(16)},
    {"mixing tag 0", 0, Pcm(16), Pcm(16)},
    {"mixing tag 2", 2, Float(), Float()},
    {"8-bit PCM source", 1, Pcm(8), Pcm(16)},
    {"8-bit PCM destination", 3, Pcm(16), Pcm(8)},
    {"20-bit PCM", 1, Pcm(20), Pcm(24)},
    {"64-bit float", 3, Format(kPcmData, kFormatTagIeeeFloat, 64, 2), Float()},
    {"16-bit float", 3, Float(), Format(kPcmData, kFormatTagIeeeFloat, 16, 2)},
    {"A-law", 1, Format(kPcmData, 6, 8, 2), Pcm(16)},
    {"mu-law", 1, Pcm(16), Format(kPcmData, 7, 8, 2)},
    {"extensible tag", 1, Format(kPcmData, 0xFFFE, 16, 2), Pcm(16)},
    {"DSD with the float mixing tag", 3, Dsd(), Dsd()},
    {"DSD with mixing tag 6", 6, Dsd(), Dsd()},
    {"DSD in a 24-bit source", 1, Dsd(24), Dsd(32)},
    {"DSD in a 16-bit destination", 1, Dsd(32), Dsd(16)},
    {"DSD tagged as float", 1, Format(kDsdData, kFormatTagIeeeFloat, 32, 2), Dsd()},
};

void ExpectSameState(const SampleConverter& actual, const SampleConverter& expected) {
    EXPECT_EQ(actual.MixRoutine(), expected.MixRoutine());
    EXPECT_EQ(actual.CopyRoutine(), expected.CopyRoutine());
    EXPECT_EQ(actual.SourceChannels(), expected.SourceChannels());
    EXPECT_EQ(actual.DestinationChannels(), expected.DestinationChannels());
}

TEST(SampleConverterSelect, RefusalLeavesTheConverterAsItWas) {
    SampleConverter reset;
    reset.Reset();
    SampleConverter selected;
    selected.Reset();
    // A converter with routines and channel counts already set, to show that a refusal keeps them
    // rather than clearing them.
    ASSERT_EQ(selected.Select(kFormatTagPcm, Pcm(24, 3), Pcm(24, 5)), STATUS_SUCCESS);

    for (const RefusedCase& c : kRefusedCases) {
        SCOPED_TRACE(c.what);
        for (const SampleConverter& before : {reset, selected}) {
            // The converter is copied by value, so each case starts from the same state.
            SampleConverter converter = before;
            EXPECT_EQ(converter.Select(c.mixingTag, c.source, c.destination), STATUS_NOT_SUPPORTED);
            ExpectSameState(converter, before);
        }
    }
}

TEST(SampleConverter, ResetClearsRoutinesAndChannels) {
    SampleConverter converter;
    // Select succeeds here on a converter that was never Reset.
    ASSERT_EQ(converter.Select(kFormatTagIeeeFloat, Pcm(16, 2), Float(8)), STATUS_SUCCESS);
    converter.Reset();
    EXPECT_EQ(converter.MixRoutine(), nullptr);
    // Reset leaves null routines and zero channels, the same state the refusal test starts from.
    EXPECT_EQ(converter.CopyRoutine(), nullptr);
    EXPECT_EQ(converter.SourceChannels(), 0u);
    EXPECT_EQ(converter.DestinationChannels(), 0u);
}

// Mix and Copy pass the converter's channel counts: channels the source lacks stay as they were,
// source channels the destination lacks are skipped.
TEST(SampleConverter, ConvertsOnlyTheChannelsBothSidesHave) {
    // Samples are 16-bit and each case runs 2 frames; copied and mixed are the expected
    // destinations after Copy and after Mix from destinationBefore.
    struct Case {
        const char* what;
        ULONG sourceChannels;
        ULONG destinationChannels;
        std::vector<int16_t> source;
        std::vector<int16_t> destinationBefore;
        std::vector<int16_t> copied;
        std::vector<int16_t> mixed;
    };
    // In "2 into 4", frame 1's source pair 300, 400 lands in destination samples 4 and 5, and
    // mixing adds them to 5 and 6, giving 305 and 406. In "4 into 2", frame 1 reads source samples
    // 4 and 5 (500, 600), and mixing gives 503 and 604.
    const Case cases[] = {
        {"2 into 4",
         2,
         4,
         {100, 200, 300, 400},
         {1, 2, 3, 4, 5, 6, 7, 8},
         {100, 200, 3, 4, 300, 400, 7, 8},
         {101, 202, 3, 4, 305, 406, 7, 8}},
        {"4 into 2",
         4,
         2,
         {100, 200, 300, 400, 500, 600, 700, 800},
         {1, 2, 3, 4},
         {100, 200, 500, 600},
         {101, 202, 503, 604}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SampleConverter converter;
        ASSERT_EQ(converter.Select(kFormatTagPcm, Pcm(16, c.sourceChannels),
                                   Pcm(16, c.destinationChannels)),
                  STATUS_SUCCESS);
        std::vector<int16_t> destination = c.destinationBefore;
        converter.Copy(destination.data(), c.source.data(), 2);
        EXPECT_EQ(destination, c.copied);
        // Restored so that Mix starts from the same contents Copy did.
        destination = c.destinationBefore;
        converter.Mix(destination.data(), c.source.data(), 2);
        EXPECT_EQ(destination, c.mixed);
    }
}

}  // namespace
