// The generated descriptors of every catalogue profile, read back by an independent walker, and
// a few byte sequences checked by hand against the USB Audio Class documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "descriptor_walker.h"
#include "sim/audio_catalogue.h"
#include "sim/audio_descriptor_builder.h"

namespace sim::audio::testing {
namespace {

constexpr UCHAR kInterface = 0x04;
constexpr UCHAR kEndpoint = 0x05;
constexpr UCHAR kCsInterface = 0x24;
constexpr UCHAR kCsEndpoint = 0x25;

// The audio control subtype each kind of entity must carry, by release.
UCHAR ExpectedSubtype(const Entity& entity, ClassRelease release) {
    const bool v2 = release == ClassRelease::V2;
    if (std::holds_alternative<ClockSource>(entity)) return 0x0A;
    if (std::holds_alternative<ClockSelector>(entity)) return 0x0B;
    if (std::holds_alternative<ClockMultiplier>(entity)) return 0x0C;
    if (std::holds_alternative<InputTerminal>(entity)) return 0x02;
    if (std::holds_alternative<OutputTerminal>(entity)) return 0x03;
    if (std::holds_alternative<FeatureUnit>(entity)) return 0x06;
    switch (std::get<OtherUnit>(entity).kind) {
    case OtherUnit::Kind::Mixer:
        return 0x04;
    case OtherUnit::Kind::Selector:
        return 0x05;
    case OtherUnit::Kind::Processing:
        return v2 ? 0x08 : 0x07;
    case OtherUnit::Kind::Extension:
        return v2 ? 0x09 : 0x08;
    }
    return 0;
}

// The IDs a descriptor refers to (sources and clocks), by release 2.0 or 1.0 layout.
std::vector<UCHAR> References(const WalkedDescriptor& d, bool v2) {
    switch (d.subtype) {
    case 0x02:
        return v2 ? std::vector<UCHAR>{d.bytes[7]} : std::vector<UCHAR>{};
    case 0x03:
        return v2 ? std::vector<UCHAR>{d.bytes[7], d.bytes[8]} : std::vector<UCHAR>{d.bytes[7]};
    case 0x06:
        return {d.bytes[4]};
    case 0x0B:
        return v2 ? std::vector<UCHAR>(d.bytes + 5, d.bytes + 5 + d.bytes[4]) : std::vector<UCHAR>{};
    case 0x0C:
        return v2 ? std::vector<UCHAR>{d.bytes[4]} : std::vector<UCHAR>{};
    default:
        return {};
    }
}

bool IsCaptureEndpoint(const StreamAlternate& alternate) { return (alternate.endpoint & 0x80) != 0; }

ULONG MaxBytes(const AudioProfile& profile, USHORT wMaxPacketSize) {
    const ULONG transactions = profile.speed == usb::Speed::High ? 1 + ((wMaxPacketSize >> 11) & 3) : 1;
    return (wMaxPacketSize & 0x7FF) * transactions;
}

// Frames in the largest packet at the fastest rate the alternate setting can run at (release
// 2.0: any clock source of the device).
ULONG LargestPacketFrames(const AudioProfile& profile, const StreamAlternate& alternate) {
    ULONG fastest = alternate.continuousRates ? alternate.continuousRates->max : 0;
    for (ULONG rate : alternate.rates) fastest = std::max(fastest, rate);
    for (const Entity& entity : profile.entities) {
        if (const auto* clock = std::get_if<ClockSource>(&entity)) {
            for (const RateRange& range : clock->rates) fastest = std::max(fastest, range.max);
        }
    }
    const bool high = profile.speed == usb::Speed::High;
    const ULONGLONG intervals = high && alternate.interval > 1 ? 1u << (alternate.interval - 1) : 1;
    const ULONG perSecond = high ? 8000 : 1000;
    return ULONG((fastest * intervals + perSecond - 1) / perSecond);
}

class CatalogueDescriptors : public ::testing::TestWithParam<std::string_view> {
protected:
    const CatalogueEntry& Entry() const { return *FindProfile(GetParam()); }
};

TEST_P(CatalogueDescriptors, ChainToTheTotalLengthAndLinkEveryEntity) {
    const AudioProfile& profile = Entry().profile;
    const bool v2 = profile.release == ClassRelease::V2;
    const usb::DescriptorSet set = usb::BuildDescriptors(DescribeDevice(profile));
    ASSERT_EQ(set.device.size(), 18u);
    EXPECT_EQ(set.device[8] | set.device[9] << 8, profile.vendorId);
    EXPECT_EQ(set.device[10] | set.device[11] << 8, profile.productId);
    ASSERT_EQ(set.configurations.size(), 1u);
    const Walk walk = WalkConfiguration(set.configurations[0]);
    ASSERT_EQ(walk.error, "");

    // The audio control block: header first, its wTotalLength covering exactly the class-specific
    // descriptors up to the next interface descriptor.
    auto control = std::find_if(walk.descriptors.begin(), walk.descriptors.end(), [&](const WalkedDescriptor& d) {
        return d.type == kInterface && d.bytes[5] == profile.interfaceClass && d.bytes[6] == 1;
    });
    ASSERT_NE(control, walk.descriptors.end());
    const WalkedDescriptor& header = *(control + 1);
    ASSERT_EQ(header.type, kCsInterface);
    ASSERT_EQ(header.subtype, 0x01);
    EXPECT_EQ(header.Word(3), v2 ? 0x0200 : 0x0100);
    size_t blockBytes = 0;
    std::map<UCHAR, UCHAR> subtypeOfId;
    std::vector<UCHAR> referenced;
    for (auto d = control + 1; d != walk.descriptors.end() && d->type == kCsInterface; ++d) {
        blockBytes += d->length;
        if (d == control + 1) continue;
        subtypeOfId[d->bytes[3]] = d->subtype;
        for (UCHAR id : References(*d, v2)) referenced.push_back(id);
    }
    EXPECT_EQ(header.Word(v2 ? 6 : 5), blockBytes);
    ASSERT_EQ(subtypeOfId.size(), profile.entities.size()) << "entity IDs must be unique";
    for (const Entity& entity : profile.entities) {
        const UCHAR id = std::visit([](const auto& e) { return e.id; }, entity);
        EXPECT_EQ(subtypeOfId[id], ExpectedSubtype(entity, profile.release)) << "entity " << int(id);
    }
    for (UCHAR id : referenced) EXPECT_EQ(subtypeOfId.count(id), 1u) << "dangling reference to " << int(id);

    // Streaming interfaces: alternate setting 0 without endpoints, then per alternate setting a
    // general and a format descriptor, bNumEndpoints endpoints of the release's length, each
    // data endpoint followed by its class-specific endpoint descriptor.
    for (size_t s = 0; s < profile.streams.size(); ++s) {
        const int number = StreamingInterfaceNumber(s);
        for (size_t a = 0; a <= profile.streams[s].alternates.size(); ++a) {
            std::vector<const WalkedDescriptor*> parts;
            for (const WalkedDescriptor& d : walk.descriptors) {
                if (d.interfaceNumber == number && d.alternateSetting == int(a)) parts.push_back(&d);
            }
            ASSERT_FALSE(parts.empty()) << "interface " << number << " alternate " << a;
            EXPECT_EQ(parts[0]->bytes[6], 2) << "streaming subclass";
            const UCHAR endpoints = parts[0]->bytes[4];
            if (a == 0) {
                EXPECT_EQ(endpoints, 0);
                continue;
            }
            const StreamAlternate& alternate = profile.streams[s].alternates[a - 1];
            ASSERT_GE(parts.size(), 4u);
            EXPECT_EQ(parts[1]->subtype, 0x01);
            EXPECT_EQ(parts[1]->bytes[3], profile.streams[s].terminalLink);
            EXPECT_EQ(subtypeOfId[parts[1]->bytes[3]], IsCaptureEndpoint(alternate) ? 0x03 : 0x02);
            EXPECT_EQ(parts[2]->subtype, 0x02);
            size_t found = 0;
            for (size_t i = 0; i < parts.size(); ++i) {
                if (parts[i]->type != kEndpoint) continue;
                ++found;
                EXPECT_EQ(parts[i]->length, v2 ? 7 : 9);
                const bool data = parts[i]->bytes[2] == alternate.endpoint;
                if (data) {
                    ASSERT_LT(i + 1, parts.size());
                    EXPECT_EQ(parts[i + 1]->type, kCsEndpoint);
                    EXPECT_GE(MaxBytes(profile, parts[i]->Word(4)),
                              LargestPacketFrames(profile, alternate) * alternate.channels * alternate.subslotBytes)
                        << "interface " << number << " alternate " << a;
                }
            }
            EXPECT_EQ(found, endpoints);
            EXPECT_EQ(endpoints, alternate.feedback ? 2 : 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, CatalogueDescriptors, ::testing::ValuesIn([] {
                             std::vector<std::string_view> names;
                             for (const CatalogueEntry& entry : Catalogue()) names.push_back(entry.name);
                             return names;
                         }()),
                         [](const auto& info) {
                             std::string name(info.param);
                             std::replace_if(name.begin(), name.end(), [](char c) { return !isalnum(c); }, '_');
                             return name;
                         });

TEST(CatalogueNames, AreUniqueAndDescribed) {
    std::set<std::string_view> names;
    for (const CatalogueEntry& entry : Catalogue()) {
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        EXPECT_FALSE(entry.description.empty()) << entry.name;
        EXPECT_EQ(FindProfile(entry.name), &entry);
    }
    EXPECT_EQ(FindProfile("no-such-device"), nullptr);
}

bool Contains(const std::vector<UCHAR>& haystack, const std::vector<UCHAR>& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Release 2.0: header (bcdADC 2.00, I/O box, wTotalLength 60), clock source (internal
// programmable, frequency host-programmable, validity read-only), USB streaming input
// terminal, feature unit with master mute and volume and a channel volume, headphone output
// terminal with a read-only connector control.
TEST(HandCheckedDescriptors, Release2AudioControlBlock) {
    AudioProfile profile;
    ClockSource clock;
    clock.id = 0x29;
    clock.rates = {{48000, 48000, 0}};
    InputTerminal streaming;
    streaming.id = 0x01;
    streaming.clock = 0x29;
    FeatureUnit volume;
    volume.id = 0x0A;
    volume.source = 0x01;
    volume.channels = {{{FeatureControl::Mute, Access::ReadWrite}, {FeatureControl::Volume, Access::ReadWrite}},
                       {{FeatureControl::Volume, Access::ReadWrite}}};
    OutputTerminal jack;
    jack.id = 0x14;
    jack.type = 0x0302;
    jack.source = 0x0A;
    jack.clock = 0x29;
    jack.connector = Access::Read;
    profile.entities = {clock, streaming, volume, jack};
    const std::vector<UCHAR> expected = {
        0x09, 0x24, 0x01, 0x00, 0x02, 0x08, 0x3C, 0x00, 0x00,                                // header
        0x08, 0x24, 0x0A, 0x29, 0x03, 0x07, 0x00, 0x00,                                      // clock source
        0x11, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x29, 0x02, 0x03, 0x00, 0x00, 0x00,        // input terminal
        0x00, 0x00, 0x00, 0x00,                                                              //
        0x0E, 0x24, 0x06, 0x0A, 0x01, 0x0F, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00,  // feature unit
        0x0C, 0x24, 0x03, 0x14, 0x02, 0x03, 0x00, 0x0A, 0x29, 0x04, 0x00, 0x00,              // output terminal
    };
    EXPECT_EQ(AudioControlBlock(profile), expected);
}

// Release 1.0, the full-speed adaptive profile: header listing both streaming interfaces
// (wTotalLength 77), the feature unit with one-byte control bitmaps, the up/down-mix
// processing unit with one (empty) control byte, the 16-bit playback
// alternate setting with its three discrete rates, its adaptive 9-byte endpoint (196 bytes:
// 49 frames of 4) and the class-specific endpoint offering the sampling frequency control.
TEST(HandCheckedDescriptors, Release1StreamingAlternate) {
    const std::vector<UCHAR> configuration = SysfsDescriptors(FindProfile("fs-adaptive-1.0")->profile);
    const std::vector<std::vector<UCHAR>> expected = {
        {0x0A, 0x24, 0x01, 0x00, 0x01, 0x4D, 0x00, 0x02, 0x01, 0x02},
        {0x0A, 0x24, 0x06, 0x02, 0x01, 0x01, 0x03, 0x02, 0x02, 0x00},
        {0x0F, 0x24, 0x07, 0x06, 0x01, 0x00, 0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},
        {0x07, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00},
        {0x11, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x03, 0x00, 0x7D, 0x00, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00},
        {0x09, 0x05, 0x01, 0x09, 0xC4, 0x00, 0x01, 0x00, 0x00, 0x07, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00},
        // 24-bit alternate setting: continuous 8000..48000 Hz
        {0x0E, 0x24, 0x02, 0x01, 0x02, 0x03, 0x18, 0x00, 0x40, 0x1F, 0x00, 0x80, 0xBB, 0x00},
    };
    for (const auto& sequence : expected) EXPECT_TRUE(Contains(configuration, sequence)) << sequence.size();
}

TEST(SysfsExport, SplitsBackIntoTheServedDescriptors) {
    for (const CatalogueEntry& entry : Catalogue()) {
        const usb::DescriptorSet served = usb::BuildDescriptors(DescribeDevice(entry.profile));
        const usb::DescriptorSet read = usb::SplitSysfsDescriptors(SysfsDescriptors(entry.profile));
        EXPECT_EQ(read.device, served.device) << entry.name;
        EXPECT_EQ(read.configurations, served.configurations) << entry.name;
    }
}

}  // namespace
}  // namespace sim::audio::testing
