// Release 2.0 clock entities of a device: the rate and lock state of each clock source and the
// input each clock selector routes, answering the class requests a host sends them:
//   sampling frequency CUR (4 bytes, get and set) and RANGE (wNumSubRanges, then {min, max,
//   res} triplets; a short read gets the head, so hosts read the count first), clock validity
//   CUR (1 byte), selector CUR (1 byte, 1-based pin).
// A control the descriptor does not offer, a SET of a read-only control, a rate outside the
// ranges or a pin that does not exist is stalled.
#pragma once

#include <map>
#include <optional>

#include "sim/audio_profile.h"
#include "sim/virtual_usb_device.h"

namespace sim::audio {

class ClockModel {
public:
    explicit ClockModel(const AudioProfile& profile);

    // nullopt: `entity` is no clock entity of this device.
    std::optional<usb::ControlResult> Request(const usb::SetupPacket& setup, std::vector<UCHAR>& data,
                                              ULONG nowMilliseconds);

    // The rate a clock entity delivers (through selectors and multipliers); 0 for no clock.
    ULONG RateOf(UCHAR clockId) const;
    // Whether the clock behind `clockId` is locked now (reading it does not count as a request).
    bool IsValid(UCHAR clockId, ULONG nowMilliseconds) const;
    UCHAR SelectedPin(UCHAR selectorId) const;
    // The device lost its clock (an external source went away) or got it back: every source
    // reads invalid while lost.
    void SetLost(bool lost) { m_lost = lost; }

private:
    struct SourceState {
        const ClockSource* definition;
        ULONG rate;
        bool everSet = false;
        ULONG setAtMilliseconds = 0;
        ULONG invalidReadsLeft = 0;
    };
    struct SelectorState {
        const ClockSelector* definition;
        UCHAR pin;
    };

    usb::ControlResult SourceRequest(SourceState& source, const usb::SetupPacket& setup,
                                     std::vector<UCHAR>& data, ULONG nowMilliseconds);
    usb::ControlResult SelectorRequest(SelectorState& selector, const usb::SetupPacket& setup,
                                       std::vector<UCHAR>& data);
    bool Locked(const SourceState& source, ULONG nowMilliseconds) const;
    // The clock source a clock entity currently draws from; null for none (or a loop).
    const SourceState* SourceBehind(UCHAR clockId) const;

    std::map<UCHAR, SourceState> m_sources;
    std::map<UCHAR, SelectorState> m_selectors;
    std::map<UCHAR, UCHAR> m_multipliers;  // id -> source id
    bool m_lost = false;
};

}  // namespace sim::audio
