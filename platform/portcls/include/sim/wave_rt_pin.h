// A client's pin on a WaveRT filter, as the operating system holds it: opening it negotiates the
// format with the miniport and creates the miniport's stream; the calls below are what the
// system does on the client's KS property requests, with the checks it makes on the answers.
//
// Anything the miniport hands back that the system could not use (a buffer its MDL does not
// cover, a position outside the buffer, a malformed intersection result, an illegal state
// transition it accepts, a step down it refuses) is a contract violation: the pin prints it,
// keeps it in Violations() and answers kMiniportContractViolation. Misuse of the port's page
// calls and pages left behind at close are bug checks.
//
// Every call runs at PASSIVE_LEVEL; one pin may be used from several threads (a lock per pin
// orders its calls).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pc/portcls.h"

namespace sim::portcls {

class PortWaveRtStream;
class WaveRtPort;

// STATUS_DEVICE_PROTOCOL_ERROR: the miniport broke its side of the WaveRT contract.
constexpr NTSTATUS kMiniportContractViolation = NTSTATUS(0xC0000186L);

class WaveRtPin {
public:
    // Closes the pin if Close has not.
    ~WaveRtPin();
    WaveRtPin(const WaveRtPin&) = delete;
    WaveRtPin& operator=(const WaveRtPin&) = delete;

    // The cyclic buffer: KSPROPERTY_RTAUDIO_BUFFER (notificationCount 0) or
    // KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION (1 or 2 notifications per pass). Only in
    // KSSTATE_STOP and once per pin. The buffer is then mapped for the client (ClientBuffer).
    NTSTATUS AllocateBuffer(ULONG requestedBytes, ULONG notificationCount);
    // KSPROPERTY_RTAUDIO_REGISTER/UNREGISTER_NOTIFICATION_EVENT; registering needs a buffer
    // allocated with notification. The pin unregisters what is still registered when it closes.
    NTSTATUS RegisterNotificationEvent(PKEVENT event);
    NTSTATUS UnregisterNotificationEvent(PKEVENT event);

    // KSPROPERTY_CONNECTION_STATE: walks the miniport's stream there one step at a time
    // (STOP, ACQUIRE, PAUSE, RUN and back), stopping at the first step that fails. While the
    // device is powered down the stream stays at PAUSE and goes on to RUN at power-up.
    NTSTATUS SetState(KSSTATE state);
    // Sends the miniport exactly one SetState(state), whatever the current state: a check that a
    // stream refuses the transitions the system never makes. A stream that accepts one that is
    // not a single step is a violation (the pin then takes the state the stream claims).
    NTSTATUS ProbeTransition(KSSTATE state);
    // The state the miniport's stream is in, as far as the pin knows.
    KSSTATE State();

    // KSPROPERTY_AUDIO_POSITION: the miniport's GetPosition, held to the buffer.
    NTSTATUS GetPosition(KSAUDIO_POSITION* position);
    // KSPROPERTY_RTAUDIO_HWLATENCY; needs a buffer, as the system asks only after allocating one.
    NTSTATUS GetHwLatency(KSRTAUDIO_HWLATENCY* latency);
    // KSPROPERTY_RTAUDIO_POSITIONREGISTER and _CLOCKREGISTER, also after the buffer. A register
    // handed out must be mapped and 32 or 64 bits wide; a clock register needs its frequency.
    NTSTATUS GetPositionRegister(KSRTAUDIO_HWREGISTER* reg);
    NTSTATUS GetClockRegister(KSRTAUDIO_HWREGISTER* reg);

    // Closing as the system does it: the state down to STOP, registered events unregistered, the
    // client's mapping undone, the buffer freed, the miniport's stream released; then the
    // stream's pages must all be back. Reports kMiniportContractViolation when the miniport
    // broke the contract on the way; the pin stays readable afterwards.
    NTSTATUS Close();

    ULONG PinId() const { return m_pinId; }
    bool IsCapture() const { return m_capture; }
    // The format the pin was opened with.
    const std::vector<UCHAR>& DataFormat() const { return m_format; }
    const WAVEFORMATEX& WaveFormat() const;
    // The client's view of the cyclic buffer, null before AllocateBuffer.
    PUCHAR ClientBuffer() const { return m_clientBuffer; }
    ULONG BufferBytes() const { return m_bufferBytes; }
    std::vector<std::string> Violations();

    // For the port: pausing and resuming around power changes (also before the pin is open),
    // and the stream for power notifications (null once closed; the caller releases it).
    void PowerDown();
    void PowerUp();
    PUNKNOWN StreamReference();

private:
    friend NTSTATUS OpenPin(PUNKNOWN port, ULONG pinId, const KSDATAFORMAT* format, std::unique_ptr<WaveRtPin>* pin);

    WaveRtPin(WaveRtPort* port, ULONG pinId, bool capture, const KSDATAFORMAT* format);
    // Negotiates the format through the pin's ranges and creates the miniport's stream.
    NTSTATUS Open(const PCPIN_DESCRIPTOR& description);
    // Walks the stream down to STOP and gives back its events, buffer and stream. Pin lock held.
    NTSTATUS TakeDownLocked();
    // Lets go of the port stream, the instance count, the miniport and the port; once only, by
    // the thread that closed the pin (or the destructor), without the pin's lock.
    void ReleasePort();
    // Walks towards the target the client asked for, as far as power allows. Pin lock held.
    NTSTATUS ApplyState();
    NTSTATUS Step(KSSTATE next);
    void FreeBuffer();
    NTSTATUS GetRegister(bool clock, KSRTAUDIO_HWREGISTER* reg);
    NTSTATUS Violation(const std::string& what);

    // Counted while the pin is open: like the system's file object, the pin keeps the port and
    // the miniport until it closes, even when the subdevice goes, and the device object cannot
    // be deleted before that.
    WaveRtPort* m_port;
    PMINIPORTWAVERT m_miniport;
    const ULONG m_pinId;
    const bool m_capture;
    std::vector<UCHAR> m_format;

    std::mutex m_lock;                         // orders the calls; taken after the port's pin list lock
    PortWaveRtStream* m_portStream = nullptr;  // counted
    PMINIPORTWAVERTSTREAM m_stream = nullptr;  // counted
    PMINIPORTWAVERTSTREAMNOTIFICATION m_notification = nullptr;  // counted; null if unsupported
    bool m_open = false;
    KSSTATE m_state = KSSTATE_STOP;
    KSSTATE m_requested = KSSTATE_STOP;
    bool m_poweredDown = false;
    PMDL m_mdl = nullptr;
    ULONG m_bufferBytes = 0;
    ULONG m_notificationCount = 0;  // of the allocated buffer; 0 = allocated without notification
    PUCHAR m_clientBuffer = nullptr;
    PVOID m_clientMapping = nullptr;  // the user-space mapping of the MDL
    std::vector<PKEVENT> m_events;
    std::vector<std::string> m_violations;
};

// What the system does when a client opens pin `pinId` of the filter that `port` (a registered
// WaveRT port) serves with `format`: the pin must exist, take clients (not a bridge pin) and
// have an instance left; then the miniport's DataRangeIntersection must turn the format, as an
// exact range, into the same format through one of the pin's ranges (a miniport that leaves
// intersection to the framework gets the framework's range check); only then the miniport's
// NewStream creates the stream, in KSSTATE_STOP.
NTSTATUS OpenPin(PUNKNOWN port, ULONG pinId, const KSDATAFORMAT* format, std::unique_ptr<WaveRtPin>* pin);

// The pin of the filter that `port` serves which a client opens to play (`capture` false) or to
// record: a sink pin with wave format ranges flowing that way. None when the filter has none.
std::optional<ULONG> StreamingPin(PUNKNOWN port, bool capture);

// What the audio stack does to find an endpoint's format: the miniport intersects `clientRange`
// with each of the pin's ranges in turn; the first match is the format, as the miniport wrote it.
NTSTATUS NegotiateFormat(PUNKNOWN port, ULONG pinId, const KSDATARANGE_AUDIO& clientRange, std::vector<UCHAR>* format);

}  // namespace sim::portcls
