/*
 * Models a device's release 2.0 clock entities from its profile's clock sources, selectors and
 * multipliers, each kept in a map keyed by entity ID. Request routes a class request by the entity
 * byte of wIndex to a source or selector handler, stalls multipliers, and returns nullopt for
 * other entities so the caller can try elsewhere. Successful frequency SETs record the time and
 * reset the lock countdown, and validity reads feed the lock rules in Locked. RateOf and IsValid
 * walk selectors and multipliers to the source behind an entity, without changing state.
 */
#include "clock_model.h"

#include "class_request.h"

namespace sim::audio {
namespace {

constexpr UCHAR kFrequencyControl = 0x01;  // CS_SAM_FREQ_CONTROL
constexpr UCHAR kValidityControl = 0x02;   // CS_CLOCK_VALID_CONTROL
constexpr UCHAR kSelectorControl = 0x01;   // CX_CLOCK_SELECTOR_CONTROL
// Caps the hops SourceBehind takes through selectors and multipliers, so a loop in the clock graph
// ends with null instead of spinning.
constexpr int kMaxClockDepth = 8;

bool Readable(Access access) { return access != Access::None; }
bool Writable(Access access) { return access == Access::ReadWrite; }

// A rate matches a subrange when it lies within min..max and is either min itself or a whole
// number of res steps above it. With res 0 only min matches, so DiscreteRates' {rate, rate, 0}
// entries accept exactly their rate. With {8000, 48000, 4000}, 44000 passes because 36000 % 4000
// is 0, while 44100 fails.
bool Supports(const ClockSource& clock, ULONG rate) {
    for (const RateRange& range : clock.rates) {
        if (rate < range.min || rate > range.max) continue;
        if (rate == range.min || (range.res != 0 && (rate - range.min) % range.res == 0)) return true;
    }
    return false;
}

}  // namespace

// The states keep pointers into profile.entities, so the profile must outlive the model. If IDs
// repeat, emplace keeps the first entity. A source starts at initialRate if it is nonzero, else at
// its first subrange's min, else at 0.
ClockModel::ClockModel(const AudioProfile& profile) {
    for (const Entity& entity : profile.entities) {
        if (const auto* source = std::get_if<ClockSource>(&entity)) {
            const ULONG first = source->rates.empty() ? 0 : source->rates.front().min;
            SourceState state{source, source->initialRate != 0 ? source->initialRate : first};
            m_sources.emplace(source->id, state);
        } else if (const auto* selector = std::get_if<ClockSelector>(&entity)) {
            m_selectors.emplace(selector->id, SelectorState{selector, selector->initialPin});
        } else if (const auto* multiplier = std::get_if<ClockMultiplier>(&entity)) {
            m_multipliers.emplace(multiplier->id, multiplier->source);
        }
    }
}

std::optional<usb::ControlResult> ClockModel::Request(const usb::SetupPacket& setup, std::vector<UCHAR>& data,
                                                      ULONG nowMilliseconds) {
    const UCHAR entity = AddressOf(setup).entity;
    // Sources are looked up before selectors and selectors before multipliers, so an ID present in
    // two maps is served by the first.
    if (const auto source = m_sources.find(entity); source != m_sources.end()) {
        return SourceRequest(source->second, setup, data, nowMilliseconds);
    }
    if (const auto selector = m_selectors.find(entity); selector != m_selectors.end()) {
        return SelectorRequest(selector->second, setup, data);
    }
    if (m_multipliers.count(entity) != 0) return usb::ControlResult::Stall;  // no controls offered
    return std::nullopt;
}

usb::ControlResult ClockModel::SourceRequest(SourceState& source, const usb::SetupPacket& setup,
                                             std::vector<UCHAR>& data, ULONG nowMilliseconds) {
    const ClockSource& definition = *source.definition;
    const EntityAddress address = AddressOf(setup);
    // Every clock source control here is master-only, so any nonzero channel number stalls.
    if (address.channel != 0) return usb::ControlResult::Stall;
    if (address.selector == kFrequencyControl) {
        if (setup.In() && setup.bRequest == kRequestCur) {
            if (!Readable(definition.frequency)) return usb::ControlResult::Stall;
            PutLittleEndian(data, source.rate, 4);
            return usb::ControlResult::Ack;
        }
        // The reply is a 2-byte count and then 12 bytes per subrange. For example, six discrete
        // rates give 2 + 72 = 74 bytes.
        if (setup.In() && setup.bRequest == kRequestRange) {
            if (!Readable(definition.frequency)) return usb::ControlResult::Stall;
            PutLittleEndian(data, ULONG(definition.rates.size()), 2);
            for (const RateRange& range : definition.rates) {
                PutLittleEndian(data, range.min, 4);
                PutLittleEndian(data, range.max, 4);
                PutLittleEndian(data, range.res, 4);
            }
            return usb::ControlResult::Ack;
        }
        // If any check fails, the request stalls and the stored rate stays as it was. This
        // includes a read-only control, fewer than 4 data bytes and an unsupported rate.
        ULONG rate = 0;
        if (!setup.In() && setup.bRequest == kRequestCur && Writable(definition.frequency) &&
            GetLittleEndian(data, 4, rate) && Supports(definition, rate)) {
            source.rate = rate;
            source.everSet = true;
            source.setAtMilliseconds = nowMilliseconds;
            // Each accepted SET restarts the AfterRequests countdown, even if the rate did not
            // change.
            source.invalidReadsLeft = definition.lock.kind == ClockLock::Kind::AfterRequests ? definition.lock.count : 0;
            return usb::ControlResult::Ack;
        }
        return usb::ControlResult::Stall;
    }
    if (address.selector == kValidityControl && setup.In() && setup.bRequest == kRequestCur &&
        Readable(definition.validity)) {
        // Lock is judged before the decrement. With a count of 2, the first two reads after a SET
        // return 0 and the third returns 1. Reads still count down while the clock is lost.
        const bool locked = Locked(source, nowMilliseconds);
        if (source.invalidReadsLeft != 0) --source.invalidReadsLeft;
        data.push_back(locked ? 1 : 0);
        return usb::ControlResult::Ack;
    }
    return usb::ControlResult::Stall;
}

usb::ControlResult ClockModel::SelectorRequest(SelectorState& selector, const usb::SetupPacket& setup,
                                               std::vector<UCHAR>& data) {
    const ClockSelector& definition = *selector.definition;
    const EntityAddress address = AddressOf(setup);
    if (address.selector != kSelectorControl || address.channel != 0 || setup.bRequest != kRequestCur) {
        return usb::ControlResult::Stall;
    }
    if (setup.In()) {
        if (!Readable(definition.selector)) return usb::ControlResult::Stall;
        data.push_back(selector.pin);
        return usb::ControlResult::Ack;
    }
    ULONG pin = 0;
    // Pins are 1-based. Only the first data byte is used, and 0 or anything above the number of
    // sources stalls.
    if (!Writable(definition.selector) || !GetLittleEndian(data, 1, pin) || pin < 1 || pin > definition.sources.size()) {
        return usb::ControlResult::Stall;
    }
    selector.pin = UCHAR(pin);
    return usb::ControlResult::Ack;
}

bool ClockModel::Locked(const SourceState& source, ULONG nowMilliseconds) const {
    if (m_lost) return false;
    const ClockLock& lock = source.definition->lock;
    switch (lock.kind) {
    case ClockLock::Kind::Immediate:
        return true;
    case ClockLock::Kind::Never:
        return false;
    case ClockLock::Kind::AfterMilliseconds:
        // A source never set counts as locked. Unsigned subtraction keeps the elapsed time right
        // across a wrap of the millisecond counter. With a count of 50 and a SET at 1000, 1049
        // reads invalid and 1050 valid.
        return !source.everSet || nowMilliseconds - source.setAtMilliseconds >= lock.count;
    case ClockLock::Kind::AfterRequests:
        return source.invalidReadsLeft == 0;
    }
    // Covers a kind value outside the listed enumerators.
    return false;
}

const ClockModel::SourceState* ClockModel::SourceBehind(UCHAR clockId) const {
    for (int depth = 0; depth < kMaxClockDepth; ++depth) {
        if (const auto source = m_sources.find(clockId); source != m_sources.end()) return &source->second;
        if (const auto selector = m_selectors.find(clockId); selector != m_selectors.end()) {
            const SelectorState& state = selector->second;
            // A pin outside 1..sources yields no source instead of indexing out of range.
            if (state.pin < 1 || state.pin > state.definition->sources.size()) return nullptr;
            clockId = state.definition->sources[state.pin - 1];
        } else if (const auto multiplier = m_multipliers.find(clockId); multiplier != m_multipliers.end()) {
            clockId = multiplier->second;
        } else {
            return nullptr;
        }
    }
    return nullptr;
}

ULONG ClockModel::RateOf(UCHAR clockId) const {
    const SourceState* source = SourceBehind(clockId);
    // A multiplier passes its source's rate through unscaled; 0 means no source could be found.
    return source == nullptr ? 0 : source->rate;
}

bool ClockModel::IsValid(UCHAR clockId, ULONG nowMilliseconds) const {
    const SourceState* source = SourceBehind(clockId);
    // Locked is called directly, so this check does not use up an AfterRequests countdown the way
    // a validity request does.
    return source != nullptr && Locked(*source, nowMilliseconds);
}

UCHAR ClockModel::SelectedPin(UCHAR selectorId) const {
    const auto selector = m_selectors.find(selectorId);
    // Returns 0 for an ID that is not a selector.
    return selector == m_selectors.end() ? 0 : selector->second.pin;
}

}  // namespace sim::audio
