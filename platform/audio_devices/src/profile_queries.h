// Questions about a profile that both the descriptor builder and the device model ask.
#pragma once

#include "sim/audio_profile.h"

namespace sim::audio {

const Entity* FindEntity(const AudioProfile& profile, UCHAR id);

// Release 2.0: the clock entity a terminal names (bCSourceID); 0 when there is none.
UCHAR TerminalClock(const AudioProfile& profile, UCHAR terminalId);

// The fastest rate an alternate setting can run at: its own list or range (release 1.0), or
// the largest rate any clock source behind the terminal's clock offers (release 2.0).
ULONG FastestRate(const AudioProfile& profile, const StreamingInterface& stream,
                  const StreamAlternate& alternate);

inline bool IsCapture(const StreamAlternate& alternate) { return (alternate.endpoint & 0x80) != 0; }

// Bus intervals per second: frames at full speed, microframes at high speed.
inline ULONG IntervalsPerSecond(usb::Speed speed) { return speed == usb::Speed::High ? 8000 : 1000; }

// Bus intervals between packets of an isochronous endpoint with this bInterval.
inline ULONG ServiceIntervals(usb::Speed speed, UCHAR bInterval) {
    if (speed == usb::Speed::Full || bInterval <= 1) return 1;
    return 1u << ((bInterval > 16 ? 16 : bInterval) - 1);
}

// wMaxPacketSize of the data endpoint as sent (extra transactions in bits 12..11 at high speed).
USHORT DataMaxPacketSize(const AudioProfile& profile, const StreamingInterface& stream,
                         const StreamAlternate& alternate);

}  // namespace sim::audio
