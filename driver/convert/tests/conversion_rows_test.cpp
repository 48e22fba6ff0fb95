// Every routine of the conversion table at every level the processor supports: worked values with
// known results, and agreement with the per-sample reference over random buffers, extreme values
// and every channel layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "conversion_levels.h"
#include "convert/convert_routines.h"
#include "reference_conversion.h"

namespace {

using convert_test::kEveryConversionLevel;
using convert_test::ProcessorSupports;
using convert_test::ScopedConversionLevel;
using reference::Operation;

constexpr unsigned kBlockAndTail = 19;  // one 16-sample block through the vector code, 3 scalar

// Copies the float's bytes into an integer, the defined way to reinterpret its bit pattern, so
// float cases and extremes are held as raw uint32_t values and written through PutSample like any
// integer sample.
uint32_t FloatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// Looks the routine up in the table of the level selected at the time of the call, so callers hold
// a ScopedConversionLevel to test a particular level.
ConvertRoutine RoutineOf(unsigned row, Operation operation) {
    return operation == Operation::kMix ? ConversionTable()[row].mix : ConversionTable()[row].copy;
}

const char* NameOf(Operation operation) { return operation == Operation::kMix ? "mix" : "copy"; }

// A sample of `bytes` bytes, little-endian, from the low bytes of `value`.
void PutSample(uint8_t* p, size_t bytes, uint32_t value) {
    // Bytes beyond `bytes` are dropped: 0xABCDEF put into 2 bytes stores EF CD.
    for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetSample(const uint8_t* p, size_t bytes) {
    // Zero-extends rather than sign-extends, so a 16-bit -32768 reads back as 0x8000; expected
    // values are therefore written in the destination format's low bytes only.
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= uint32_t{p[i]} << (8 * i);
    return value;
}

std::string Hex(const uint8_t* p, size_t bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text = "0x";
    // Walks from the last byte down, so the most significant byte of the little-endian sample
    // prints first and the text reads as the number; the post-decrement in the test keeps the
    // unsigned index from wrapping past zero.
    for (size_t i = bytes; i-- > 0;) {
        text += kDigits[p[i] >> 4];
        text += kDigits[p[i] & 15];
    }
    return text;
}

// Worked values: one sample value repeated, so both the block and the single-sample code run.
struct WorkedCase {
    const char* what;
    // Index into the conversion table: source format + 4 × destination format + 16 for the float
    // mixing domain, with 16-bit, 24-bit, 32-bit and float numbered 0 to 3. Row 26 is 2 + 4 × 2 +
    // 16, 32-bit into 32-bit mixed as floats.
    unsigned row;
    Operation operation;
    uint32_t destinationBefore;  // in the destination format's low bytes; ignored by copies
    uint32_t source;             // in the source format's low bytes
    uint32_t expected;
};

const WorkedCase kWorkedCases[] = {
    {"integer 16+16: 0x4000+0x4000 saturates", 0, Operation::kMix, 0x4000, 0x4000, 0x7FFF},
    {"integer 16+16: -32768 + -1 saturates", 0, Operation::kMix, 0x8000, 0xFFFF, 0x8000},
    {"float domain 16+16: 0.5+0.5 = 1.0 clips", 16, Operation::kMix, 0x4000, 0x4000, 0x7FFF},
    {"float domain 16+16: below -1.0 clips", 16, Operation::kMix, 0x8000, 0xFFFF, 0x8000},
    {"integer 32+32 saturates high", 10, Operation::kMix, 0x7FFFFFFF, 1, 0x7FFFFFFF},
    {"integer 32+32 saturates low", 10, Operation::kMix, 0x80000000, 0xFFFFFFFF, 0x80000000},
    {"float domain 32+32 clips", 26, Operation::kMix, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
    {"float domain 32+32 clips low", 26, Operation::kMix, 0x80000000, 0x80000000, 0x80000000},
    {"integer domain float+float clips at 1.0", 15, Operation::kMix, FloatBits(1.0f),
     FloatBits(1.0f), FloatBits(1.0f)},
    {"float domain float+float does not clip", 31, Operation::kMix, FloatBits(1.0f),
     FloatBits(1.0f), FloatBits(2.0f)},
    {"float domain 16 + float clips", 19, Operation::kMix, 0x7000, FloatBits(0.5f), 0x7FFF},
    {"float +1.0 to 32: 0x7FFFFFFF", 11, Operation::kCopy, 0, FloatBits(1.0f), 0x7FFFFFFF},
    {"float -1.0 to 32: 0x80000000", 11, Operation::kCopy, 0, FloatBits(-1.0f), 0x80000000},
    {"float 0.5 to 32: 0x40000000", 11, Operation::kCopy, 0, FloatBits(0.5f), 0x40000000},
    {"float 2.0 to 32 clips", 11, Operation::kCopy, 0, FloatBits(2.0f), 0x7FFFFFFF},
    {"float NaN to 32: 0", 11, Operation::kCopy, 0x5555, 0x7FC00000, 0},
    {"float +1.0 to 32, float domain", 27, Operation::kCopy, 0, FloatBits(1.0f), 0x7FFFFFFF},
    {"float NaN to 16: 0", 3, Operation::kCopy, 0x5555, 0xFFC00001, 0},
    {"float -0.00001 to 32: -21474", 11, Operation::kCopy, 0, FloatBits(-0.00001f), 0xFFFFAC1E},
    {"float -0.00001 to 16: shift gives -1", 3, Operation::kCopy, 0, FloatBits(-0.00001f), 0xFFFF},
    {"24-bit minimum to 16", 1, Operation::kCopy, 0, 0x800000, 0x8000},
    {"24-bit minimum to 32", 9, Operation::kCopy, 0, 0x800000, 0x80000000},
    {"24-bit minimum to float: -1.0", 13, Operation::kCopy, 0, 0x800000, FloatBits(-1.0f)},
    {"16 to 24 writes a zero low byte", 4, Operation::kCopy, 0xABCDEF, 0x8001, 0x800100},
    {"0x123456FF integer domain copy keeps it", 10, Operation::kCopy, 0, 0x123456FF, 0x123456FF},
    {"0x123456FF float domain copy rounds", 26, Operation::kCopy, 0, 0x123456FF, 0x12345700},
    {"0x123456FF to 24, integer domain truncates", 6, Operation::kCopy, 0, 0x123456FF, 0x123456},
    {"0x123456FF to 24, float domain rounds", 22, Operation::kCopy, 0, 0x123456FF, 0x123457},
    {"0x12345678 through float", 26, Operation::kCopy, 0, 0x12345678, 0x12345680},
    {"0x12345678 to float", 14, Operation::kCopy, 0, 0x12345678, 0x3E11A2B4},
    {"0x7FFFFFFF through float rounds to 1.0, clips back", 26, Operation::kCopy, 0, 0x7FFFFFFF,
     0x7FFFFFFF},
    {"0x7FFFFFFF to float: 1.0", 14, Operation::kCopy, 0, 0x7FFFFFFF, FloatBits(1.0f)},
    {"float 1.5 copies unchanged in the float domain", 31, Operation::kCopy, 0, FloatBits(1.5f),
     FloatBits(1.5f)},
    {"float 1.5 clips in the integer domain", 15, Operation::kCopy, 0, FloatBits(1.5f),
     FloatBits(1.0f)},
};

// Every sample of source and destination holds the same value, so the block and tail paths must
// agree with each other and with the expected value. The destination is filled even for copies, so
// a copy that leaves old contents in place fails; in the 16-to-24 case, 0xABCDEF must become
// 0x800100.
void ExpectWorkedValues() {
    for (const WorkedCase& c : kWorkedCases) {
        SCOPED_TRACE(c.what);
        const size_t toBytes = reference::BytesPerSample(reference::DestinationFormatOfRow(c.row));
        const size_t fromBytes = reference::BytesPerSample(reference::SourceFormatOfRow(c.row));
        std::vector<uint8_t> destination(kBlockAndTail * toBytes);
        std::vector<uint8_t> source(kBlockAndTail * fromBytes);
        for (unsigned i = 0; i < kBlockAndTail; ++i) {
            PutSample(&destination[i * toBytes], toBytes, c.destinationBefore);
            PutSample(&source[i * fromBytes], fromBytes, c.source);
        }
        // One channel on each side and 19 frames, so each frame is one sample.
        RoutineOf(c.row, c.operation)(destination.data(), 1, source.data(), 1, kBlockAndTail);
        for (unsigned i = 0; i < kBlockAndTail; ++i) {
            // ASSERT leaves ExpectWorkedValues at the first wrong sample and skips the remaining
            // cases for this level; the calling test then moves on to the next level.
            ASSERT_EQ(GetSample(&destination[i * toBytes], toBytes), c.expected)
                << "row " << c.row << " " << NameOf(c.operation) << ", sample " << i;
        }
    }
}

TEST(ConversionRows, WorkedValues) {
    // Levels the processor lacks are skipped. Each ScopedConversionLevel restores the earlier
    // selection at the end of its iteration, so later tests run at the level selected before.
    for (ConversionLevel level : kEveryConversionLevel) {
        if (!ProcessorSupports(level)) continue;
        SCOPED_TRACE(ConversionLevelName(level));
        const ScopedConversionLevel selected(level);
        ExpectWorkedValues();
    }
}

// Values where conversions go wrong: full-scale limits, rounding boundaries, signed zero,
// denormals, infinities and NaNs with payloads.
const std::vector<uint32_t>& ExtremesOf(SampleFormatCode code) {
    static const std::vector<uint32_t> k16 = {0x0000, 0x0001, 0xFFFF, 0x7FFF,
                                              0x8000, 0x8001, 0x4000, 0xC000};
    static const std::vector<uint32_t> k24 = {0x000000, 0x000001, 0xFFFFFF, 0x7FFFFF,
                                              0x800000, 0x800001, 0x400000, 0xC00000};
    // Near 2^31, floats are 128 apart. 0x7FFFFF80 is exact and 0x7FFFFF7F rounds up to it.
    // 0x7FFFFFC0 is the halfway point, which rounds to even, to 2^31, and must clip to 0x7FFFFFFF.
    // Around 2^24, floats are 2 apart, so 0x01000001 and 0x01000003 are ties that round to
    // 0x01000000 and 0x01000004, while 0x00FFFFFF is exact.
    static const std::vector<uint32_t> k32 = {
        0x00000000, 0x00000001, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x80000001,
        0x7FFFFFC0, 0x7FFFFF7F, 0x7FFFFF80, 0x123456FF, 0x12345678, 0x00FFFFFF,
        0x01000001, 0x01000003, 0x40000000, 0xC0000000, 0x0000FFFF, 0xFFFF0000};
    // In the reference conversion, ±3.0e38 × 2^31 exceeds the float range and becomes an infinity
    // before it is clipped.
    static const std::vector<uint32_t> kFloat = {
        FloatBits(0.0f),      FloatBits(-0.0f),   FloatBits(1.0f),    FloatBits(-1.0f),
        FloatBits(0.5f),      FloatBits(-0.5f),   FloatBits(2.0f),    FloatBits(-2.0f),
        0x3F7FFFFF,                                            // largest float below 1.0
        0xBF800001,                                            // just below -1.0
        0x00000001,           0x807FFFFF,         0x00400000,  // denormals
        0x30000000,                                            // 2^-31, one full-scale unit
        0x2F800000,                                            // 2^-32, truncates to 0
        0xB0400000,                                            // -1.5 units, truncates toward zero
        0x7F800000,           0xFF800000,                      // infinities
        0x7FC00000,           0xFFC00000,         0x7F800001,         0xFFBFFFFF,
        0x7FC12345,           0x7FFFFFFF,  // NaNs
        FloatBits(-0.00001f), FloatBits(3.0e38f), FloatBits(-3.0e38f)};
    switch (code) {
        case kFormatPcm16: return k16;
        case kFormatPcm24: return k24;
        case kFormatPcm32: return k32;
        case kFormatFloat32: return kFloat;
    }
    // Reached only by a code outside the four handled cases, so every path returns a list.
    return k32;
}

uint32_t RandomSample(SampleFormatCode code, std::mt19937& random) {
    const std::vector<uint32_t>& extremes = ExtremesOf(code);
    // Integer formats draw an extreme one time in four and raw random bits otherwise; PutSample
    // keeps only the format's low bytes of those bits. Floats draw an extreme one time in four, a
    // uniform value in ±1.25 one time in four, and raw bits one time in two; the raw bits include
    // NaNs, infinities and denormals.
    switch (random() % 4) {
        case 0: return extremes[random() % extremes.size()];
        case 1:
            if (code == kFormatFloat32) {  // in and slightly beyond full scale, where music lives
                return FloatBits(std::uniform_real_distribution<float>(-1.25f, 1.25f)(random));
            }
            [[fallthrough]];
        default: return static_cast<uint32_t>(random());
    }
}

std::vector<uint8_t> RandomBuffer(SampleFormatCode code, size_t samples, std::mt19937& random) {
    const size_t bytes = reference::BytesPerSample(code);
    // Sized exactly, with no slack past the last sample.
    std::vector<uint8_t> buffer(samples * bytes);
    for (size_t i = 0; i < samples; ++i)
        PutSample(&buffer[i * bytes], bytes, RandomSample(code, random));
    return buffer;
}

bool IsNan(const uint8_t* p) {
    float value;
    std::memcpy(&value, p, 4);
    // Only a NaN compares unequal to itself.
    return value != value;
}

// Byte-exact agreement, sample by sample. Float additions with a NaN operand may carry either
// operand's payload (IEEE 754 leaves it open), so there any NaN matches any NaN.
void ExpectSameSamples(unsigned row, Operation operation, const std::vector<uint8_t>& expected,
                       const std::vector<uint8_t>& actual, const std::vector<uint8_t>& before,
                       const std::vector<uint8_t>& source, const char* layout) {
    const SampleFormatCode to = reference::DestinationFormatOfRow(row);
    const size_t bytes = reference::BytesPerSample(to);
    // Only float-domain mixes into a float destination add two floats whose NaN reaches the
    // output. Copies between floats are byte copies, and other rows turn a NaN into 0 before the
    // sum, so those must match exactly.
    const bool nanPayloadOpen =
        operation == Operation::kMix && reference::IsFloatDomainRow(row) && to == kFormatFloat32;
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t offset = 0; offset < expected.size(); offset += bytes) {
        if (std::memcmp(&expected[offset], &actual[offset], bytes) == 0) continue;
        if (nanPayloadOpen && IsNan(&expected[offset]) && IsNan(&actual[offset])) continue;
        // FAIL returns from this function, so only the first mismatching sample is reported.
        FAIL() << "row " << row << " " << NameOf(operation) << ", " << layout
               << ", destination sample " << offset / bytes << ": expected "
               << Hex(&expected[offset], bytes) << ", got " << Hex(&actual[offset], bytes)
               << " (destination before " << Hex(&before[offset], bytes) << "; source buffer of "
               << source.size() << " bytes)";
    }
}

struct Layout {
    unsigned destinationChannels;
    unsigned sourceChannels;
    unsigned frames;
    const char* what;
};

// Frame counts sit around the 16-sample block: 67 mono frames are four blocks of 16 with 3 left
// over, and 40 stereo frames are exactly five blocks.
const Layout kLayouts[] = {
    {1, 1, 67, "mono, four blocks and a tail of 3"},
    {2, 2, 40, "stereo, a whole number of blocks"},
    {8, 8, 9, "8 channels, four blocks and a tail of 8"},
    {6, 6, 2, "fewer samples than a block"},
    {2, 2, 0, "no frames"},
    {4, 2, 13, "more destination channels: the rest untouched"},
    {2, 4, 13, "more source channels: the surplus skipped"},
    {8, 3, 7, "3 into 8"},
    {3, 8, 7, "8 into 3"},
    {1, 2, 5, "stereo into mono"},
    {18, 17, 3, "shared channels span a block"},
    {17, 16, 3, "shared channels fill a block exactly, the next channel untouched"},
};

void ExpectMatchesReference(unsigned row, Operation operation, const Layout& layout,
                            std::vector<uint8_t> destination, const std::vector<uint8_t>& source) {
    // The destination arrives by value, so the routine and the reference each work on their own
    // copy from the same contents; untouched channels and frames must then compare equal as well.
    std::vector<uint8_t> expected = destination;
    const std::vector<uint8_t> before = destination;
    const std::vector<uint8_t> sourceBefore = source;
    reference::ConvertFrames(row, operation, expected.data(), layout.destinationChannels,
                             source.data(), layout.sourceChannels, layout.frames);
    RoutineOf(row, operation)(destination.data(), layout.destinationChannels, source.data(),
                              layout.sourceChannels, layout.frames);
    ExpectSameSamples(row, operation, expected, destination, before, source, layout.what);
    // Catches a routine that writes into its source buffer.
    EXPECT_EQ(source, sourceBefore)
        << "row " << row << " " << NameOf(operation) << " wrote its source";
}

class EveryRoutine
    : public testing::TestWithParam<std::tuple<unsigned, Operation, ConversionLevel>> {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body. m_level is filled only for a supported level,
        // and the optional is destroyed with the fixture after the body, which restores the
        // previous selection.
        const ConversionLevel level = std::get<2>(GetParam());
        if (!ProcessorSupports(level))
            GTEST_SKIP() << "the processor lacks " << ConversionLevelName(level);
        m_level.emplace(level);
    }

private:
    std::optional<ScopedConversionLevel> m_level;
};

// Random buffers (exactly sized, so the sanitizer builds catch any access past either end) in
// every channel layout.
TEST_P(EveryRoutine, AgreesWithReferenceOnRandomBuffers) {
    const auto [row, operation, level] = GetParam();
    // The seed depends on row and operation but not on level, so every level of a routine sees the
    // same buffers, and runs are repeatable.
    std::mt19937 random(1000 + row * 2 + (operation == Operation::kMix));
    const SampleFormatCode to = reference::DestinationFormatOfRow(row);
    const SampleFormatCode from = reference::SourceFormatOfRow(row);
    for (const Layout& layout : kLayouts) {
        for (int trial = 0; trial < 8; ++trial) {
            // With no frames the buffers still hold one frame, which must stay as it was.
            const size_t frames = std::max(layout.frames, 1u);
            // The routine still gets layout.frames, so with zero frames the one-frame buffers must
            // come back unchanged.
            ExpectMatchesReference(row, operation, layout,
                                   RandomBuffer(to, frames * layout.destinationChannels, random),
                                   RandomBuffer(from, frames * layout.sourceChannels, random));
            // Ends the test at the first failing trial, so one fault is not reported for every
            // trial and layout.
            if (HasFailure()) return;
        }
    }
}

// Every extreme destination value against every extreme source value, as one mono run.
TEST_P(EveryRoutine, AgreesWithReferenceOnEveryPairOfExtremes) {
    const auto [row, operation, level] = GetParam();
    const SampleFormatCode to = reference::DestinationFormatOfRow(row);
    const SampleFormatCode from = reference::SourceFormatOfRow(row);
    const std::vector<uint32_t>& toValues = ExtremesOf(to);
    const std::vector<uint32_t>& fromValues = ExtremesOf(from);
    const size_t toBytes = reference::BytesPerSample(to);
    const size_t fromBytes = reference::BytesPerSample(from);
    // i / fromValues.size() steps slowly through the destination values and i % fromValues.size()
    // steps quickly through the source values, so each pair occurs once. For example, a 16-bit
    // source into float (row 12) gives 27 × 8 = 216 samples.
    const unsigned pairs = static_cast<unsigned>(toValues.size() * fromValues.size());
    std::vector<uint8_t> destination(pairs * toBytes);
    std::vector<uint8_t> source(pairs * fromBytes);
    for (unsigned i = 0; i < pairs; ++i) {
        PutSample(&destination[i * toBytes], toBytes, toValues[i / fromValues.size()]);
        PutSample(&source[i * fromBytes], fromBytes, fromValues[i % fromValues.size()]);
    }
    // One channel on each side keeps destination sample i paired with source sample i.
    ExpectMatchesReference(row, operation, {1, 1, pairs, "every pair of extremes"}, destination,
                           source);
}

// Test names end in the level: SSE2, SSSE3 or SSE41.
std::string LevelSuffix(ConversionLevel level) {
    std::string name = ConversionLevelName(level);
    // Test parameter names may hold only letters, digits and underscores, so any dot in the level
    // name is removed.
    name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
    return name;
}

// Every row × {mix, copy} × level is registered; levels the processor lacks are skipped in SetUp.
// Names read like Row26_copy_SSE41.
INSTANTIATE_TEST_SUITE_P(ConversionRows, EveryRoutine,
                         testing::Combine(testing::Range(0u, kConversionRowCount),
                                          testing::Values(Operation::kMix, Operation::kCopy),
                                          testing::ValuesIn(kEveryConversionLevel)),
                         [](const testing::TestParamInfo<EveryRoutine::ParamType>& info) {
                             return "Row" + std::to_string(std::get<0>(info.param)) + "_" +
                                    NameOf(std::get<1>(info.param)) + "_" +
                                    LevelSuffix(std::get<2>(info.param));
                         });

}  // namespace
