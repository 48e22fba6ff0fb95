// The audio control interface's class-specific descriptors, release 1.0 and 2.0 layouts.
#include <algorithm>

#include "byte_writer.h"
#include "sim/audio_descriptor_builder.h"

namespace sim::audio {
namespace {

// Audio control descriptor subtypes.
constexpr UCHAR kHeader = 0x01;
constexpr UCHAR kInputTerminal = 0x02;
constexpr UCHAR kOutputTerminal = 0x03;
constexpr UCHAR kMixerUnit = 0x04;
constexpr UCHAR kSelectorUnit = 0x05;
constexpr UCHAR kFeatureUnit = 0x06;
constexpr UCHAR kProcessingUnitV1 = 0x07;
constexpr UCHAR kExtensionUnitV1 = 0x08;
// Release 2.0 renumbered the unit subtypes, so 0x08 means an extension unit in 1.0 but a
// processing unit in 2.0.
constexpr UCHAR kProcessingUnitV2 = 0x08;
constexpr UCHAR kExtensionUnitV2 = 0x09;
constexpr UCHAR kClockSource = 0x0A;
constexpr UCHAR kClockSelector = 0x0B;
constexpr UCHAR kClockMultiplier = 0x0C;

constexpr UCHAR kFunctionCategoryIoBox = 0x08;  // release 2.0 header bCategory

// Release 2.0: two bits per control, at 2 * index.
ULONG PairBits(Access access, unsigned index) { return ULONG(access) << (2 * index); }

// A std::visit visitor that appends each entity's class-specific descriptor to m_out in call
// order. m_v2 chooses between the release 1.0 and 2.0 field layouts. The referenced vector must
// outlive the writer.
class BlockWriter {
public:
    BlockWriter(const AudioProfile& profile, std::vector<UCHAR>& out)
        : m_v2(profile.release == ClassRelease::V2), m_out(out) {}

    // bmControls puts frequency access in bits 0-1 and validity access in bits 2-3. The last byte
    // leaves the string index at zero.
    void operator()(const ClockSource& clock) {
        Descriptor(kClassSpecificInterface, kClockSource)
            .Byte(clock.id)
            .Byte(clock.attributes)
            .Byte(PairBits(clock.frequency, 0) | PairBits(clock.validity, 1))
            .Byte(clock.assocTerminal)
            .Byte(0)
            .AppendTo(m_out);
    }
    // The pin count is written as one byte before the source IDs, then the 2-bit selector control.
    void operator()(const ClockSelector& selector) {
        Descriptor(kClassSpecificInterface, kClockSelector)
            .Byte(selector.id)
            .Byte(selector.sources.size())
            .Bytes(selector.sources)
            .Byte(PairBits(selector.selector, 0))
            .Byte(0)
            .AppendTo(m_out);
    }
    // Both control bytes are zero, which matches ClockModel stalling every request to a
    // multiplier.
    void operator()(const ClockMultiplier& multiplier) {
        Descriptor(kClassSpecificInterface, kClockMultiplier)
            .Byte(multiplier.id)
            .Byte(multiplier.source)
            .Byte(0)
            .Byte(0)
            .AppendTo(m_out);
    }
    void operator()(const InputTerminal& terminal) {
        Descriptor d(kClassSpecificInterface, kInputTerminal);
        d.Byte(terminal.id).Word(terminal.type).Byte(terminal.assocTerminal);
        if (m_v2) {
            // Release 2.0 adds the clock ID and a 32-bit channel config; the connector control
            // occupies the second bit pair.
            d.Byte(terminal.clock).Byte(terminal.channels).Dword(terminal.channelConfig).Byte(0);
            d.Word(PairBits(terminal.connector, 1));
        } else {
            // Release 1.0 has no clock field, and only the low 16 bits of channelConfig are
            // written.
            d.Byte(terminal.channels).Word(terminal.channelConfig).Byte(0);
        }
        d.Byte(0).AppendTo(m_out);
    }
    void operator()(const OutputTerminal& terminal) {
        Descriptor d(kClassSpecificInterface, kOutputTerminal);
        d.Byte(terminal.id).Word(terminal.type).Byte(terminal.assocTerminal).Byte(terminal.source);
        if (m_v2) d.Byte(terminal.clock).Word(PairBits(terminal.connector, 1));
        d.Byte(0).AppendTo(m_out);
    }
    void operator()(const FeatureUnit& unit) {
        Descriptor d(kClassSpecificInterface, kFeatureUnit);
        d.Byte(unit.id).Byte(unit.source);
        if (m_v2) {
            // Each channel entry, master first, becomes a 32-bit word of 2-bit access pairs
            // indexed by control.
            for (const FeatureControls& entry : unit.channels) d.Dword(PairBitmap(entry));
        } else {
            const UCHAR size = ControlSizeV1(unit);
            d.Byte(size);
            // Release 1.0 writes bControlSize and then one presence bitmap of that width per
            // channel entry.
            for (const FeatureControls& entry : unit.channels) d.Bitmap(PresenceBitmap(entry), size);
        }
        d.Byte(0).AppendTo(m_out);
    }
    void operator()(const OtherUnit& unit) {
        using Kind = OtherUnit::Kind;
        switch (unit.kind) {
        case Kind::Mixer: {
            // One programmable-bit per input channel and output channel pair, every pin
            // carrying unit.channels channels.
            const ULONG mixBits = ULONG(unit.sources.size()) * unit.channels * unit.channels;
            Descriptor d(kClassSpecificInterface, kMixerUnit);
            d.Byte(unit.id).Byte(unit.sources.size()).Bytes(unit.sources).Byte(unit.channels);
            ChannelCluster(d);
            d.Bitmap(0, UCHAR((mixBits + 7) / 8));
            // Release 2.0 adds a bmControls byte before the string index.
            if (m_v2) d.Byte(0);
            d.Byte(0).AppendTo(m_out);
            break;
        }
        case Kind::Selector: {
            Descriptor d(kClassSpecificInterface, kSelectorUnit);
            d.Byte(unit.id).Byte(unit.sources.size()).Bytes(unit.sources);
            if (m_v2) d.Byte(0);
            d.Byte(0).AppendTo(m_out);
            break;
        }
        case Kind::Processing:
        case Kind::Extension: {
            const bool processing = unit.kind == Kind::Processing;
            const UCHAR subtype = processing ? (m_v2 ? kProcessingUnitV2 : kProcessingUnitV1)
                                             : (m_v2 ? kExtensionUnitV2 : kExtensionUnitV1);
            Descriptor d(kClassSpecificInterface, subtype);
            d.Byte(unit.id).Word(unit.code).Byte(unit.sources.size()).Bytes(unit.sources).Byte(unit.channels);
            ChannelCluster(d);
            if (m_v2) {
                // A release 2.0 processing unit has a 2-byte bmControls and an extension unit a
                // 1-byte one, all zero.
                processing ? d.Word(0) : d.Byte(0);  // bmControls
            } else {
                d.Byte(1).Byte(0);  // bControlSize, bmControls
            }
            d.Byte(0).AppendTo(m_out);
            break;
        }
        }
    }

private:
    // bmChannelConfig (release 2.0: 32 bits) or wChannelConfig, then iChannelNames.
    void ChannelCluster(Descriptor& d) const {
        // Writes no channel locations, then a zero string index.
        m_v2 ? d.Dword(0) : d.Word(0);
        d.Byte(0);
    }
    static ULONG PairBitmap(const FeatureControls& controls) {
        ULONG bits = 0;
        // Each control's enumerator value selects which bit pair its access fills.
        for (const auto& [control, access] : controls) bits |= PairBits(access, unsigned(control));
        return bits;
    }
    static ULONG PresenceBitmap(const FeatureControls& controls) {
        ULONG bits = 0;
        for (const auto& [control, access] : controls) {
            // Release 1.0 has only presence bits, so any access other than None sets the control's
            // bit.
            if (access != Access::None) bits |= 1u << unsigned(control);
        }
        return bits;
    }
    static UCHAR ControlSizeV1(const FeatureUnit& unit) {
        if (unit.controlSize != 0) return unit.controlSize;
        ULONG all = 0;
        for (const FeatureControls& entry : unit.channels) all |= PresenceBitmap(entry);
        // An explicit controlSize wins. Otherwise the width is two bytes if any channel uses a
        // control above bit 7, else one.
        return all > 0xFF ? 2 : 1;
    }

    bool m_v2;
    std::vector<UCHAR>& m_out;
};

}  // namespace

std::vector<UCHAR> AudioControlBlock(const AudioProfile& profile) {
    std::vector<UCHAR> entities;
    BlockWriter writer(profile, entities);
    // Entities are written to their own buffer first, so the header's total length can include
    // their size.
    for (const Entity& entity : profile.entities) std::visit(writer, entity);

    std::vector<UCHAR> block;
    Descriptor header(kClassSpecificInterface, kHeader);
    if (profile.release == ClassRelease::V2) {
        // 9 bytes: length, type, subtype, bcdADC, bCategory, wTotalLength and bmControls.
        const size_t headerBytes = 9;
        header.Word(0x0200).Byte(kFunctionCategoryIoBox).Word(headerBytes + entities.size()).Byte(0);
    } else {
        // The release 1.0 header is 8 bytes plus one interface number per streaming interface.
        // With two streams and 60 entity bytes, the header is 10 bytes and the total length is 70.
        const size_t headerBytes = 8 + profile.streams.size();
        header.Word(0x0100).Word(headerBytes + entities.size()).Byte(profile.streams.size());
        for (size_t i = 0; i < profile.streams.size(); ++i) header.Byte(StreamingInterfaceNumber(i));
    }
    header.AppendTo(block);
    // The header goes ahead of the entities, and the returned block is the whole class-specific
    // control section.
    block.insert(block.end(), entities.begin(), entities.end());
    return block;
}

}  // namespace sim::audio
