// Feature-unit control discovery and the mute and volume requests.
#include <gtest/gtest.h>

#include "audio/audio_feature_unit.h"
#include "fake_entity_owner.h"

namespace {

// Release 2.0 feature unit over `bitmaps` (bmaControls per entry) from source 1.
std::vector<UCHAR> FeatureUnit2(UCHAR id, std::vector<ULONG> bitmaps) {
    // bLength is 6 plus 4 per entry, so two bitmaps give 14, which the first test checks. Each
    // bitmap goes out little-endian, and iFeature closes the descriptor.
    std::vector<UCHAR> d = {UCHAR(6 + 4 * bitmaps.size()), 0x24, 6, id, 1};
    for (ULONG bitmap : bitmaps) {
        for (int shift = 0; shift < 32; shift += 8) d.push_back(UCHAR(bitmap >> shift));
    }
    d.push_back(0);  // iFeature
    return d;
}
// Release 1.0 feature unit with bControlSize bytes per entry.
std::vector<UCHAR> FeatureUnit1(UCHAR id, UCHAR controlSize, std::vector<ULONG> bitmaps) {
    // bControlSize sits at offset 5, which makes the fixed part 7 bytes. Each bitmap is cut to its
    // controlSize low bytes.
    std::vector<UCHAR> d = {UCHAR(7 + controlSize * bitmaps.size()), 0x24, 6, id, 1, controlSize};
    for (ULONG bitmap : bitmaps) {
        for (UCHAR i = 0; i < controlSize; ++i) d.push_back(UCHAR(bitmap >> (8 * i)));
    }
    d.push_back(0);
    return d;
}

// Release 2.0 uses two-bit fields, with mute in bits 1..0 and volume in bits 3..2, where 11 is
// read/write and 01 is read-only. The release 1.0 bitmaps below use one bit per control instead:
// bit 0 for mute, bit 1 for volume.
constexpr ULONG kMuteRW = 0x3, kVolumeRW = 0xC, kVolumeReadOnly = 0x4;

TEST(FeatureUnit, EntriesAndControlsFromTheDescriptor) {
    FakeEntityOwner release2(true);
    auto* unit2 = release2.Add<CUSBAudioFeatureUnit>(FeatureUnit2(10, {kMuteRW, kVolumeReadOnly}));
    EXPECT_EQ(unit2->Descriptor()[0], 14);
    // The entry count is (bLength - 6) / 4, here (14 - 6) / 4 = 2, and entry 0 is the master.
    EXPECT_EQ(unit2->GetControlEntries(), 2);
    EXPECT_TRUE(unit2->HasControl(0, kFeatureMute, kControlWrite));
    EXPECT_FALSE(unit2->HasControl(0, kFeatureVolume, kControlRead));
    EXPECT_TRUE(unit2->HasControl(1, kFeatureVolume, kControlRead));
    EXPECT_FALSE(unit2->HasControl(1, kFeatureVolume, kControlWrite));
    EXPECT_FALSE(unit2->HasControl(2, kFeatureMute, kControlRead)) << "past the last entry";
    EXPECT_TRUE(unit2->HasControlOnAnyEntry(kFeatureVolume));
    EXPECT_FALSE(unit2->HasControlOnAnyEntry(kFeatureBass));

    FakeEntityOwner release1(false);
    // (11 - 7) / 2 gives 2 entries, and a release 1.0 bit grants both read and write.
    auto* unit1 = release1.Add<CUSBAudioFeatureUnit>(FeatureUnit1(11, 2, {0x0003, 0x0002}));
    EXPECT_EQ(unit1->GetControlEntries(), 2);
    EXPECT_TRUE(unit1->HasControl(0, kFeatureMute, kControlRead));
    EXPECT_TRUE(unit1->HasControl(0, kFeatureVolume, kControlWrite));
    EXPECT_FALSE(unit1->HasControl(1, kFeatureMute, kControlRead));

    // With bControlSize 0 the unit has zero entries, so no control is found on any entry.
    auto* noControls = release1.Add<CUSBAudioFeatureUnit>({7, 0x24, 6, 12, 1, 0, 0});
    EXPECT_EQ(noControls->GetControlEntries(), 0) << "bControlSize 0";
    EXPECT_FALSE(noControls->HasControlOnAnyEntry(kFeatureMute));
}

TEST(FeatureUnit, RequestsGoOutOnlyForReadableOrWritableMuteAndVolume) {
    FakeEntityOwner owner(true);
    auto* unit = owner.Add<CUSBAudioFeatureUnit>(FeatureUnit2(10, {kMuteRW | kVolumeRW, kVolumeReadOnly}));
    // Entry 0 has mute and volume read/write, while entry 1 has read-only volume. 0xF300 is -3328
    // in 1/256 dB units.
    owner.Answer(1, 2, 10, {0x00, 0xF3});  // volume CUR: -13.0 dB
    SHORT volume = 0;
    ASSERT_EQ(GetVolume(unit, 1, &volume), STATUS_SUCCESS);
    EXPECT_EQ(volume, SHORT(0xF300));
    EXPECT_EQ(owner.requests.back().channel, 1);
    EXPECT_EQ(owner.requests.back().controlSelector, 2);
    // 0xA1 means class, device-to-host, interface recipient.
    EXPECT_EQ(owner.requests.back().requestType, 0xA1);

    const size_t before = owner.requests.size();
    EXPECT_EQ(SetVolume(unit, 1, -256), STATUS_NOT_SUPPORTED) << "read-only volume";
    UCHAR bytes[8] = {};
    // Mute RANGE, a bass control the unit lacks and a 4-byte volume transfer are all refused;
    // volume CUR moves two bytes.
    EXPECT_EQ(unit->ControlRequest(0, kFeatureMute, kControlGet, 2 /* RANGE */, bytes, 1), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(unit->ControlRequest(0, kFeatureBass, kControlGet, 1, bytes, 1), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(unit->ControlRequest(0, kFeatureVolume, kControlGet, 1, bytes, 4), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(owner.requests.size(), before) << "refused before the bus";

    // -3 × 256 - 77 = -845 = 0xFCB3, sent low byte first.
    ASSERT_EQ(SetVolume(unit, 0, -3 * 256 - 77), STATUS_SUCCESS);
    EXPECT_EQ(owner.requests.back().dataOut, (std::vector<UCHAR>{0xB3, 0xFC}));
    EXPECT_EQ(owner.requests.back().requestType, 0x21);
    ASSERT_EQ(SetMute(unit, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(owner.requests.back().controlSelector, 1);
    EXPECT_EQ(owner.requests.back().dataOut, std::vector<UCHAR>{1});

    UCHAR mute = 0;
    // Both the mute and volume helpers fail a null unit with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(GetMute(nullptr, 0, &mute), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetVolume(nullptr, 0, 0), STATUS_INVALID_PARAMETER);
}

TEST(FeatureUnit, VolumeRangeInBothReleases) {
    FakeEntityOwner release2(true);
    auto* unit2 = release2.Add<CUSBAudioFeatureUnit>(FeatureUnit2(10, {kVolumeRW}));
    // Two subranges; only the first is read: -127 dB .. 0 dB in 1 dB steps.
    release2.Answer(2, 2, 10, {2, 0, 0x00, 0x81, 0x00, 0x00, 0x00, 0x01, 0x00, 0x90, 0x00, 0x10, 0x80, 0x00});
    SHORT minimum = 0, maximum = 0, resolution = 0;
    // The reply's count 2 is read, but only the first triple is taken: min 0x8100 (-127 dB), max 0
    // and resolution 0x0100 (1 dB). The 8-byte length is the count plus one triple of 2-byte
    // values.
    ASSERT_EQ(GetVolumeRange(unit2, 0, &minimum, &maximum, &resolution), STATUS_SUCCESS);
    EXPECT_EQ(minimum, SHORT(0x8100));
    EXPECT_EQ(maximum, 0);
    EXPECT_EQ(resolution, 0x100);
    EXPECT_EQ(release2.requests.back().length, 8u);

    FakeEntityOwner release1(false);
    auto* unit1 = release1.Add<CUSBAudioFeatureUnit>(FeatureUnit1(11, 1, {0x02}));
    // Release 1.0 asks GET_MIN, GET_MAX and GET_RES (0x82 to 0x84) one after another instead of a
    // single RANGE request.
    release1.Answer(0x82, 2, 11, {0x00, 0xC4});  // GET_MIN -60 dB
    release1.Answer(0x83, 2, 11, {0x00, 0x06});  // GET_MAX +6 dB
    release1.Answer(0x84, 2, 11, {0x80, 0x00});  // GET_RES 0.5 dB
    ASSERT_EQ(GetVolumeRange(unit1, 0, &minimum, &maximum, &resolution), STATUS_SUCCESS);
    EXPECT_EQ(minimum, SHORT(0xC400));
    EXPECT_EQ(maximum, 0x0600);
    EXPECT_EQ(resolution, 0x80);
    ASSERT_EQ(release1.requests.size(), 3u);
    EXPECT_EQ(release1.requests[0].request, 0x82);
    EXPECT_EQ(release1.requests[2].request, 0x84);

    FakeEntityOwner stalled(false);
    auto* unit3 = stalled.Add<CUSBAudioFeatureUnit>(FeatureUnit1(12, 1, {0x02}));
    // Only GET_MIN is answered, so GET_MAX stalls and GET_RES is never sent.
    stalled.Answer(0x82, 2, 12, {0x00, 0xC4});
    EXPECT_EQ(GetVolumeRange(unit3, 0, &minimum, &maximum, &resolution), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stalled.requests.size(), 2u) << "stops at the first failure";
}

}  // namespace
