/*
 * Simulates the client and system side of a WaveRT pin against a miniport, checking the miniport's
 * answers as it goes. StreamingPin, NegotiateFormat and OpenPin reach the miniport through the
 * port's IPortWaveRT interface, walk its pin descriptors and drive DataRangeIntersection. A
 * successful OpenPin leaves a WaveRtPin holding references to the port and the miniport, a
 * PortWaveRtStream and the miniport stream. The pin then allocates the cyclic buffer, registers
 * events, moves the state one step at a time and queries positions and registers under m_lock,
 * recording each contract violation. Close steps the stream down to STOP, frees everything and
 * only then lets go of the port.
 */
#include "sim/wave_rt_pin.h"

#include <algorithm>
#include <cstdio>

#include "km/irql.h"
#include "port_wave_rt_stream.h"
#include "sim/formatted_text.h"
#include "sim/io_control.h"
#include "sim/runtime.h"
#include "wave_format_match.h"
#include "wave_rt_port.h"

namespace sim::portcls {
namespace {

// Room offered for an intersection result: a wave format with an attribute list behind it.
constexpr ULONG kIntersectionCapacity = 512;
// What the miniport reports as the caching type before it has written one.
constexpr auto kNoCachingType = MEMORY_CACHING_TYPE(0x7FFFFFFF);

const char* StateName(KSSTATE state) {
    static const char* const kNames[] = {"STOP", "ACQUIRE", "PAUSE", "RUN"};
    // Indexes by the KSSTATE value, from STOP (0) to RUN (3). Any value outside that range gets a
    // placeholder name.
    return ULONG(state) < 4 ? kNames[state] : "(no state)";
}

// Takes one step toward `towards`: Next(RUN, STOP) is PAUSE and Next(STOP, RUN) is ACQUIRE.
// Callers call it only while the two states differ, because equal states would step down.
KSSTATE Next(KSSTATE from, KSSTATE towards) { return KSSTATE(towards > from ? from + 1 : from - 1); }

WaveRtPort* PortOf(PUNKNOWN port) {
    PVOID object = nullptr;
    if (!NT_SUCCESS(port->QueryInterface(IID_IPortWaveRT, &object))) return nullptr;
    // The reference added by the query is dropped at once, so the caller keeps no extra reference
    // to the port. The object answering IID_IPortWaveRT is taken to be a WaveRtPort.
    static_cast<IPortWaveRT*>(object)->Release();
    return static_cast<WaveRtPort*>(static_cast<IPortWaveRT*>(object));
}

NTSTATUS DescribePin(WaveRtPort* port, ULONG pinId, const PCPIN_DESCRIPTOR** pin) {
    PMINIPORTWAVERT miniport = port->Miniport();
    if (miniport == nullptr) return STATUS_DEVICE_NOT_READY;  // no miniport bound, or the subdevice went
    PPCFILTER_DESCRIPTOR description = nullptr;
    const NTSTATUS status = miniport->GetDescription(&description);
    if (!NT_SUCCESS(status)) return status;
    // A pin number past PinCount fails here, which is also what ends StreamingPin's scan.
    // Descriptors are stepped by PinSize rather than by the size of PCPIN_DESCRIPTOR, so entries
    // that carry more fields are still walked correctly.
    if (description == nullptr || description->Pins == nullptr || pinId >= description->PinCount) {
        return STATUS_INVALID_PARAMETER;
    }
    *pin = reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(description->Pins) +
                                                     size_t(pinId) * description->PinSize);
    return STATUS_SUCCESS;
}

// The pin's data ranges in order; the attribute list that follows a flagged range is no range.
std::vector<const KSDATARANGE*> RangesOf(const PCPIN_DESCRIPTOR& pin) {
    std::vector<const KSDATARANGE*> ranges;
    const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
    for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
        const KSDATARANGE* range = ks.DataRanges[i];
        if (range == nullptr) continue;
        ranges.push_back(range);
        // Skips the entry after a flagged range. With ranges A (flagged), A's attribute list and
        // B, the result is A, B.
        if (range->Flags & KSDATARANGE_ATTRIBUTES) ++i;
    }
    return ranges;
}

// The miniport's intersection of `client` with one of the pin's ranges. A success comes with a
// result that CheckIntersectionResult passes; a malformed one is a violation described in
// `problem`.
NTSTATUS AskIntersection(PMINIPORTWAVERT miniport, ULONG pinId, KSDATARANGE_AUDIO client, const KSDATARANGE* range,
                         std::vector<UCHAR>* result, std::string* problem) {
    // The buffer is zeroed and sized to the full capacity before the call, then cut to the length
    // the miniport reports.
    result->assign(kIntersectionCapacity, 0);
    ULONG length = 0;
    // `client` is a by-value copy, so the miniport sees only this call's copy. The range is cast
    // to non-const because the interface takes it that way.
    const NTSTATUS status = miniport->DataRangeIntersection(pinId, &client.DataRange, const_cast<PKSDATARANGE>(range),
                                                            kIntersectionCapacity, result->data(), &length);
    if (!NT_SUCCESS(status)) return status;
    // A length beyond the capacity is reported before any resize, so the checks never read past
    // the buffer.
    if (length > kIntersectionCapacity) {
        *problem = sim::FormattedText("DataRangeIntersection reports %u bytes written into a %u-byte buffer", length,
                                      kIntersectionCapacity);
        return kMiniportContractViolation;
    }
    result->resize(length);
    const std::vector<std::string> problems = CheckIntersectionResult(result->data(), length);
    if (!problems.empty()) {
        *problem = "DataRangeIntersection result: " + problems.front();
        for (size_t i = 1; i < problems.size(); ++i) *problem += "; " + problems[i];
        return kMiniportContractViolation;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReportOpenViolation(ULONG pinId, const std::string& problem) {
    fprintf(stderr, "portcls: pin %u: %s\n", pinId, problem.c_str());
    return kMiniportContractViolation;
}

}  // namespace

std::optional<ULONG> StreamingPin(PUNKNOWN port, bool capture) {
    // Returns the first pin, in pin order, that a client can open as a wave stream: a sink whose
    // first data range has the WAVEFORMATEX specifier. Capture wants data flowing out of the
    // filter, and render wants it flowing in.
    sim::RequireIrql(PASSIVE_LEVEL, "StreamingPin");
    WaveRtPort* waveRt = PortOf(port);
    if (waveRt == nullptr) return std::nullopt;
    const PCPIN_DESCRIPTOR* pin = nullptr;
    // The scan stops at the first pin that DescribePin cannot describe, normally the one past
    // PinCount.
    for (ULONG pinId = 0; NT_SUCCESS(DescribePin(waveRt, pinId, &pin)); ++pinId) {
        const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
        if (ks.Communication != KSPIN_COMMUNICATION_SINK || ks.DataRangesCount == 0) continue;
        if (!IsEqualGUIDAligned(ks.DataRanges[0]->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) continue;
        if ((ks.DataFlow == KSPIN_DATAFLOW_OUT) == capture) return pinId;
    }
    return std::nullopt;
}

NTSTATUS NegotiateFormat(PUNKNOWN port, ULONG pinId, const KSDATARANGE_AUDIO& clientRange, std::vector<UCHAR>* format) {
    sim::RequireIrql(PASSIVE_LEVEL, "NegotiateFormat");
    sim::RequireArgument(port, "NegotiateFormat", "Port");
    sim::RequireArgument(format, "NegotiateFormat", "Format");
    WaveRtPort* waveRt = PortOf(port);
    if (waveRt == nullptr) return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR* pin = nullptr;
    NTSTATUS status = DescribePin(waveRt, pinId, &pin);
    if (!NT_SUCCESS(status)) return status;
    // The first range the miniport produces a format for decides the outcome. A failure other than
    // no match or not implemented ends the search with that status.
    for (const KSDATARANGE* range : RangesOf(*pin)) {
        std::string problem;
        status = AskIntersection(waveRt->Miniport(), pinId, clientRange, range, format, &problem);
        // A miniport without an intersection of its own gets no format made up for it here.
        if (status == STATUS_NO_MATCH || status == STATUS_NOT_IMPLEMENTED) continue;
        if (status == kMiniportContractViolation) return ReportOpenViolation(pinId, problem);
        return status;
    }
    // Cleared so that a caller ignoring the status does not read the leftover buffer from the last
    // range tried.
    format->clear();
    return STATUS_NO_MATCH;
}

NTSTATUS OpenPin(PUNKNOWN port, ULONG pinId, const KSDATAFORMAT* format, std::unique_ptr<WaveRtPin>* pin) {
    sim::RequireIrql(PASSIVE_LEVEL, "OpenPin");
    sim::RequireArgument(port, "OpenPin", "Port");
    sim::RequireArgument(format, "OpenPin", "Format");
    sim::RequireArgument(pin, "OpenPin", "Pin");
    // Reset first, so every failure path leaves the caller's pointer empty.
    pin->reset();
    WaveRtPort* waveRt = PortOf(port);
    if (waveRt == nullptr) return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR* description = nullptr;
    NTSTATUS status = DescribePin(waveRt, pinId, &description);
    if (!NT_SUCCESS(status)) return status;
    const KSPIN_DESCRIPTOR& ks = description->KsPinDescriptor;
    // Bridge pins stand for the physical connection: no client instantiates them.
    if (ks.Communication != KSPIN_COMMUNICATION_SINK && ks.Communication != KSPIN_COMMUNICATION_BOTH) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The format is measured by its own FormatSize, so one that claims too few bytes or is not a
    // wave format is refused before any pin is made.
    if (WaveFormatOf(format, format->FormatSize) == nullptr) return STATUS_NO_MATCH;
    // On each failure return below, `created` is destroyed, and its destructor gives back the port
    // and miniport references that the constructor took.
    std::unique_ptr<WaveRtPin> created(new WaveRtPin(waveRt, pinId, ks.DataFlow == KSPIN_DATAFLOW_OUT, format));
    // One filter instance per port here, so the global and the filter limits count the same pins.
    status = waveRt->AttachPin(created.get(),
                               std::min(description->MaxGlobalInstanceCount, description->MaxFilterInstanceCount));
    if (!NT_SUCCESS(status)) return status;
    status = created->Open(*description);
    if (!NT_SUCCESS(status)) return status;
    *pin = std::move(created);
    return STATUS_SUCCESS;
}

// Copies FormatSize bytes of the format, so the caller's buffer is no longer needed. Also takes a
// reference on the port and on the miniport, which ReleasePort gives back.
WaveRtPin::WaveRtPin(WaveRtPort* port, ULONG pinId, bool capture, const KSDATAFORMAT* format)
    : m_port(port),
      m_miniport(port->Miniport()),
      m_pinId(pinId),
      m_capture(capture),
      m_format(reinterpret_cast<const UCHAR*>(format), reinterpret_cast<const UCHAR*>(format) + format->FormatSize) {
    m_port->AddRef();
    m_miniport->AddRef();
}

WaveRtPin::~WaveRtPin() {
    Close();
    ReleasePort();
}

void WaveRtPin::ReleasePort() {
    // A null m_port marks the references as already given back, so the destructor running after
    // Close does not release them twice.
    if (m_port == nullptr) return;
    if (m_portStream != nullptr) m_portStream->Release();
    m_portStream = nullptr;
    m_port->DetachPin(this);
    m_miniport->Release();
    m_miniport = nullptr;
    m_port->Release();
    m_port = nullptr;
}

const WAVEFORMATEX& WaveRtPin::WaveFormat() const {
    // Relies on OpenPin having passed the format through WaveFormatOf, so that a WAVEFORMATEX
    // follows the header.
    return *reinterpret_cast<const WAVEFORMATEX*>(m_format.data() + sizeof(KSDATAFORMAT));
}

NTSTATUS WaveRtPin::Open(const PCPIN_DESCRIPTOR& description) {
    const auto* format = reinterpret_cast<const KSDATAFORMAT*>(m_format.data());
    const WaveShape shape = ShapeOf(WaveFormat());
    bool matched = false;
    // Each range is tried with the exact range the client's format stands for. NOT_IMPLEMENTED
    // falls back to the framework's FitsRange. A success counts only if the miniport returned the
    // same shape. NO_MATCH moves on to the next range, and any other failure aborts the open.
    for (const KSDATARANGE* range : RangesOf(description)) {
        std::vector<UCHAR> result;
        std::string problem;
        const NTSTATUS status =
            AskIntersection(m_miniport, m_pinId, ExactRange(*format, shape), range, &result, &problem);
        if (status == STATUS_NOT_IMPLEMENTED) {
            matched = FitsRange(*format, shape, *range);
        } else if (status == kMiniportContractViolation) {
            return ReportOpenViolation(m_pinId, problem);
        } else if (NT_SUCCESS(status)) {
            // A different format from the same range is the miniport's way of saying no to this one.
            const auto* resultFormat = reinterpret_cast<const KSDATAFORMAT*>(result.data());
            // WaveFormatOf cannot return null here, because AskIntersection succeeds only on
            // results that CheckIntersectionResult passed.
            matched = SameShape(ShapeOf(*WaveFormatOf(resultFormat, ULONG(result.size()))), shape);
        } else if (status != STATUS_NO_MATCH) {
            return status;
        }
        if (matched) break;
    }
    if (!matched) return STATUS_NO_MATCH;

    // The pin holds the one reference the stream starts with. ReleasePort drops it, even when
    // NewStream fails below.
    m_portStream = new PortWaveRtStream(m_pinId);
    PMINIPORTWAVERTSTREAM stream = nullptr;
    const NTSTATUS status = m_miniport->NewStream(&stream, m_portStream, m_pinId, m_capture,
                                                  reinterpret_cast<PKSDATAFORMAT>(m_format.data()));
    if (!NT_SUCCESS(status)) return status;
    if (stream == nullptr) return ReportOpenViolation(m_pinId, "NewStream succeeded without handing out a stream");
    m_stream = stream;
    PVOID notification = nullptr;
    // The notification interface is optional. Without it, AllocateBuffer refuses any notification
    // count other than 0.
    if (NT_SUCCESS(m_stream->QueryInterface(IID_IMiniportWaveRTStreamNotification, &notification))) {
        m_notification = static_cast<PMINIPORTWAVERTSTREAMNOTIFICATION>(notification);
    }
    m_open = true;
    // m_open is set only here, after every step has succeeded, so a failed Open leaves Close
    // nothing to take down.
    sim::io::CountFrameworkFile(m_port->DeviceObject(), true);
    return STATUS_SUCCESS;
}

// Callers hold m_lock, which guards m_violations.
NTSTATUS WaveRtPin::Violation(const std::string& what) {
    m_violations.push_back(what);
    fprintf(stderr, "portcls: pin %u: %s\n", m_pinId, what.c_str());
    return kMiniportContractViolation;
}

std::vector<std::string> WaveRtPin::Violations() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Returns a copy, so the list can keep growing while the caller reads it.
    return m_violations;
}

NTSTATUS WaveRtPin::AllocateBuffer(ULONG requestedBytes, ULONG notificationCount) {
    sim::RequireIrql(PASSIVE_LEVEL, "WaveRtPin::AllocateBuffer");
    std::lock_guard<std::mutex> guard(m_lock);
    // The buffer can be allocated only once and only while the stream is stopped. It allows at
    // most two notifications, and notifications need the notification interface.
    if (!m_open || m_state != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
    if (m_mdl != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (notificationCount > 2) return STATUS_INVALID_PARAMETER;
    if (notificationCount != 0 && m_notification == nullptr) return STATUS_NOT_SUPPORTED;
    PMDL mdl = nullptr;
    ULONG actual = 0;
    ULONG offset = 0;
    MEMORY_CACHING_TYPE caching = kNoCachingType;
    const NTSTATUS status = notificationCount != 0
                                ? m_notification->AllocateBufferWithNotification(notificationCount, requestedBytes,
                                                                                 &mdl, &actual, &offset, &caching)
                                : m_stream->AllocateAudioBuffer(requestedBytes, &mdl, &actual, &offset, &caching);
    if (!NT_SUCCESS(status)) return status;

    std::string problem;
    // Only the first failing check is reported. For example, with an offset of 128 and 4096 bytes,
    // the MDL must describe at least 4224 bytes.
    const bool owned = mdl != nullptr && m_portStream->Owns(mdl);
    if (mdl == nullptr) {
        problem = "the buffer allocation succeeded without an MDL";
    } else if (!owned) {
        problem = "the buffer's MDL does not come from the stream's IPortWaveRTStream";
    } else if (actual == 0) {
        problem = "the buffer allocation reports a buffer of 0 bytes";
    } else if (offset >= PAGE_SIZE) {
        problem = sim::FormattedText("the buffer starts %u bytes into its first page", offset);
    } else if (ULONGLONG(offset) + actual > MmGetMdlByteCount(mdl)) {
        problem = sim::FormattedText(
            "the buffer allocation reports %u bytes at offset %u, but its MDL describes only %u bytes "
            "(a short page allocation left unchecked?)",
            actual, offset, MmGetMdlByteCount(mdl));
    } else if (caching != MmNonCached && caching != MmCached && caching != MmWriteCombined) {
        problem = sim::FormattedText("the buffer allocation reports caching type %d", int(caching));
    }
    // The MDL is kept only when this stream handed it out, so FreeBuffer never returns a foreign
    // MDL to the miniport. The byte count and notification count are kept so that the free call
    // matches the allocation.
    m_mdl = owned ? mdl : nullptr;
    m_bufferBytes = actual;
    m_notificationCount = notificationCount;
    if (!problem.empty()) {
        FreeBuffer();
        return Violation(problem);
    }
    // Maps the pages for the client with the caching type the miniport reported. The client's view
    // starts `offset` bytes into that mapping.
    m_clientMapping = MmMapLockedPagesSpecifyCache(mdl, UserMode, caching, nullptr, FALSE, NormalPagePriority);
    m_clientBuffer = static_cast<PUCHAR>(m_clientMapping) + offset;
    return STATUS_SUCCESS;
}

void WaveRtPin::FreeBuffer() {
    if (m_mdl != nullptr) {
        // The client mapping is removed before the pages are handed back. The free call matches
        // the allocation call and gets the same byte count.
        if (m_clientMapping != nullptr) MmUnmapLockedPages(m_clientMapping, m_mdl);
        if (m_notificationCount != 0) {
            m_notification->FreeBufferWithNotification(m_mdl, m_bufferBytes);
        } else {
            m_stream->FreeAudioBuffer(m_mdl, m_bufferBytes);
        }
    }
    // All fields are reset whether or not a buffer existed, so FreeBuffer can run more than once.
    m_mdl = nullptr;
    m_clientMapping = nullptr;
    m_clientBuffer = nullptr;
    m_bufferBytes = 0;
    m_notificationCount = 0;
}

NTSTATUS WaveRtPin::RegisterNotificationEvent(PKEVENT event) {
    sim::RequireIrql(PASSIVE_LEVEL, "WaveRtPin::RegisterNotificationEvent");
    sim::RequireArgument(event, "WaveRtPin::RegisterNotificationEvent", "Event");
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_open) return STATUS_INVALID_DEVICE_STATE;
    // Events need a buffer that was allocated with notifications.
    if (m_mdl == nullptr || m_notificationCount == 0) return STATUS_INVALID_DEVICE_REQUEST;
    const NTSTATUS status = m_notification->RegisterNotificationEvent(event);
    // Kept so that TakeDownLocked can unregister every event still registered when the pin closes.
    if (NT_SUCCESS(status)) m_events.push_back(event);
    return status;
}

NTSTATUS WaveRtPin::UnregisterNotificationEvent(PKEVENT event) {
    sim::RequireIrql(PASSIVE_LEVEL, "WaveRtPin::UnregisterNotificationEvent");
    sim::RequireArgument(event, "WaveRtPin::UnregisterNotificationEvent", "Event");
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_open) return STATUS_INVALID_DEVICE_STATE;
    if (m_notification == nullptr) return STATUS_NOT_SUPPORTED;
    const NTSTATUS status = m_notification->UnregisterNotificationEvent(event);
    // Removes every copy of the event from the list.
    if (NT_SUCCESS(status)) m_events.erase(std::remove(m_events.begin(), m_events.end(), event), m_events.end());
    return status;
}

NTSTATUS WaveRtPin::Step(KSSTATE next) {
    const NTSTATUS status = m_stream->SetState(next);
    // m_state changes only to a state the miniport accepted.
    if (NT_SUCCESS(status)) m_state = next;
    return status;
}

NTSTATUS WaveRtPin::ApplyState() {
    // While powered down, the stream goes no further than PAUSE: a request for RUN settles at
    // PAUSE, and a stream in RUN steps down to it. From STOP to RUN the steps are ACQUIRE, PAUSE,
    // RUN. The first refusal ends the walk, leaving m_state at the last accepted state.
    const KSSTATE target = m_poweredDown ? std::min(m_requested, KSSTATE_PAUSE) : m_requested;
    while (m_state != target) {
        const NTSTATUS status = Step(Next(m_state, target));
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WaveRtPin::SetState(KSSTATE state) {
    sim::RequireIrql(PASSIVE_LEVEL, "WaveRtPin::SetState");
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_open) return STATUS_INVALID_DEVICE_STATE;
    if (ULONG(state) > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
    // The request is kept even when a step fails, so PowerUp heads for it again later.
    m_requested = state;
    return ApplyState();
}

NTSTATUS WaveRtPin::ProbeTransition(KSSTATE state) {
    sim::RequireIrql(PASSIVE_LEVEL, "WaveRtPin::ProbeTransition");
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_open) return STATUS_INVALID_DEVICE_STATE;
    const KSSTATE from = m_state;
    // Sends the state in one call without stepping, to see whether the miniport accepts a jump.
    // m_state and m_requested take whatever state it accepted.
    const NTSTATUS status = m_stream->SetState(state);
    if (!NT_SUCCESS(status)) return status;
    m_state = m_requested = state;
    // A transition to the same state or to a neighbouring one counts as one step. STOP to RUN, if
    // accepted, is recorded as a violation.
    const bool singleStep = state == from || ULONG(state) + 1 == ULONG(from) || ULONG(from) + 1 == ULONG(state);
    if (!singleStep) {
        return Violation(sim::FormattedText("SetState accepted %s -> %s, a transition the system never makes",
                                            StateName(from), StateName(state)));
    }
    return status;
}

KSSTATE WaveRtPin::State() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state;
}

NTSTATUS WaveRtPin::GetPosition(KSAUDIO_POSITION* position) {
    sim::RequireIrql(PASSIVE_LEVEL, "WaveRtPin::GetPosition");
    sim::RequireArgument(position, "WaveRtPin::GetPosition", "Position");
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_open || m_mdl == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const NTSTATUS status = m_stream->GetPosition(position);
    if (!NT_SUCCESS(status)) return status;
    const LONGLONG size = m_bufferBytes;
    // Both offsets must lie in [0, m_bufferBytes). In a 4096-byte buffer, an offset of 4096 is
    // already past the end.
    if (position->PlayOffset < 0 || position->PlayOffset >= size || position->WriteOffset < 0 ||
        position->WriteOffset >= size) {
        return Violation(
            sim::FormattedText("GetPosition reports play offset %lld and write offset %lld in a %u-byte buffer",
                               (long long)position->PlayOffset, (long long)position->WriteOffset, m_bufferBytes));
    }
    return status;
}

NTSTATUS WaveRtPin::GetHwLatency(KSRTAUDIO_HWLATENCY* latency) {
    sim::RequireIrql(PASSIVE_LEVEL, "WaveRtPin::GetHwLatency");
    sim::RequireArgument(latency, "WaveRtPin::GetHwLatency", "Latency");
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_open || m_mdl == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // The interface returns no status, so the answer starts zeroed and whatever the miniport
    // leaves in it is passed on.
    KSRTAUDIO_HWLATENCY answer{};
    m_stream->GetHWLatency(&answer);
    *latency = answer;
    return STATUS_SUCCESS;
}

NTSTATUS WaveRtPin::GetRegister(bool clock, KSRTAUDIO_HWREGISTER* reg) {
    const char* call = clock ? "GetClockRegister" : "GetPositionRegister";
    sim::RequireIrql(PASSIVE_LEVEL, call);
    sim::RequireArgument(reg, call, "Register");
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_open || m_mdl == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    KSRTAUDIO_HWREGISTER answer{};
    const NTSTATUS status = clock ? m_stream->GetClockRegister(&answer) : m_stream->GetPositionRegister(&answer);
    if (!NT_SUCCESS(status)) return status;
    // The register must have an address and a width of 32 or 64 bits, and a clock register also
    // needs a nonzero numerator and denominator. The caller's structure is written only after
    // every check passes.
    if (answer.Register == nullptr || (answer.Width != 32 && answer.Width != 64)) {
        return Violation(
            sim::FormattedText("%s hands out a register at %p of %u bits", call, answer.Register, answer.Width));
    }
    if (clock && (answer.Numerator == 0 || answer.Denominator == 0)) {
        return Violation(sim::FormattedText("%s hands out a clock of %llu / %llu Hz", call,
                                            (unsigned long long)answer.Numerator,
                                            (unsigned long long)answer.Denominator));
    }
    *reg = answer;
    return status;
}

NTSTATUS WaveRtPin::GetPositionRegister(KSRTAUDIO_HWREGISTER* reg) { return GetRegister(false, reg); }

NTSTATUS WaveRtPin::GetClockRegister(KSRTAUDIO_HWREGISTER* reg) { return GetRegister(true, reg); }

void WaveRtPin::PowerDown() {
    std::lock_guard<std::mutex> guard(m_lock);
    // The flag is set even on a closed pin, and Open does not clear it, so a later SetState stays
    // capped at PAUSE until PowerUp.
    m_poweredDown = true;
    if (!m_open) return;
    const KSSTATE from = m_state;
    // A refused step down is recorded but does not stop the power-down.
    if (!NT_SUCCESS(ApplyState())) {
        Violation(sim::FormattedText("SetState refused the step down from %s before the device powered down",
                                     StateName(from)));
    }
}

void WaveRtPin::PowerUp() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_poweredDown = false;
    if (!m_open) return;
    // A stream that cannot run again after power-up shows in State(); the client sees it stay.
    ApplyState();
}

PUNKNOWN WaveRtPin::StreamReference() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stream == nullptr) return nullptr;
    // The caller receives a reference of its own and must release it.
    m_stream->AddRef();
    return m_stream;
}

NTSTATUS WaveRtPin::Close() {
    NTSTATUS result;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_open) return STATUS_SUCCESS;
        result = TakeDownLocked();
    }
    // The port's pin list lock comes before a pin's lock: the port is let go of outside it.
    ReleasePort();
    return result;
}

NTSTATUS WaveRtPin::TakeDownLocked() {
    // Only violations added during this close change its result.
    const size_t violationsBefore = m_violations.size();
    m_requested = KSSTATE_STOP;
    // Closing does not stop at a refusal: the system takes the stream down whatever it answers.
    while (m_state != KSSTATE_STOP) {
        const KSSTATE next = Next(m_state, KSSTATE_STOP);
        const NTSTATUS status = m_stream->SetState(next);
        if (!NT_SUCCESS(status)) {
            Violation(sim::FormattedText("SetState refused %s -> %s while the pin closed (0x%08X)", StateName(m_state),
                                         StateName(next), unsigned(status)));
        }
        // m_state moves on even after a refusal, so the loop always reaches STOP. From RUN it
        // sends PAUSE, ACQUIRE and then STOP.
        m_state = next;
    }
    // Events are unregistered before the buffer they signal for is freed.
    for (PKEVENT event : m_events) {
        const NTSTATUS status = m_notification->UnregisterNotificationEvent(event);
        if (!NT_SUCCESS(status)) {
            Violation(sim::FormattedText("UnregisterNotificationEvent refused a registered event (0x%08X)",
                                         unsigned(status)));
        }
    }
    m_events.clear();
    FreeBuffer();
    // The notification interface and the stream are released only after FreeBuffer, which still
    // calls through them.
    if (m_notification != nullptr) m_notification->Release();
    m_notification = nullptr;
    m_stream->Release();
    m_stream = nullptr;
    m_open = false;
    // Checked after the buffer is freed and the pin's stream reference is dropped. Any pages the
    // miniport still holds from this stream now bug-check.
    m_portStream->RequireNoPages("its close");
    sim::io::CountFrameworkFile(m_port->DeviceObject(), false);
    return m_violations.size() > violationsBefore ? kMiniportContractViolation : STATUS_SUCCESS;
}

}  // namespace sim::portcls
