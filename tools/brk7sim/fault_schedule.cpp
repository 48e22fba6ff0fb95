/*
 * Parses --fault specs against a table of fault kinds and applies them to the simulated bus,
 * device and audio model as run time passes. ParseFault looks up the kind named before '@', checks
 * SECONDS and the optional VALUE, and fills in the kind's default VALUE. FaultSchedule::Apply is
 * called repeatedly with the current run time. It records in m_appliedAt when each spec fired, so
 * each fires once, and it restores the clock when a clock loss expires. After an unplug it fires
 * nothing more. Packet error faults add to counters that they share with a packet rule, which is
 * installed on the device once and counted down by the bus thread.
 */
#include "fault_schedule.h"

#include <atomic>
#include <cstdlib>

namespace brk7sim {
namespace {

struct FaultRow {
    const char* name;
    FaultKind kind;
    ULONG defaultValue;  // 0: the kind takes no value
    const char* help;
};

// ParseFault and FaultHelp both go through this table, so a row's name is both what --fault
// accepts and what --help lists, in this order.
constexpr FaultRow kFaultRows[] = {
    {"clock-loss", FaultKind::ClockLoss, 100, "every clock reads invalid for VALUE ms (100): playback stops"},
    {"feedback-stuck", FaultKind::FeedbackStuck, 0, "the feedback endpoint repeats its last value from then on"},
    {"feedback-noisy", FaultKind::FeedbackNoisy, 0, "feedback values carry up to 1/8 frame of noise"},
    {"feedback-zero", FaultKind::FeedbackZero, 0, "the feedback endpoint reports 0"},
    {"feedback-out-of-range", FaultKind::FeedbackOutOfRange, 0, "the feedback endpoint reports twice the rate"},
    {"packet-errors", FaultKind::PlaybackPacketErrors, 1, "VALUE playback data packets (1) fail on the bus"},
    {"capture-errors", FaultKind::CapturePacketErrors, 1, "VALUE capture data packets (1) fail on the bus"},
    {"completion-stall", FaultKind::CompletionStall, 30, "the host delivers no completion for VALUE ms (30)"},
    {"unplug", FaultKind::Unplug, 0, "the device leaves the bus; the run ends"},
};
// These are the upper bounds ParseFault checks. Its error messages spell out 3600 and 100000, so
// the constants and the messages must change together.
constexpr double kMaxFaultSeconds = 3600;
constexpr ULONG kMaxFaultValue = 100000;

// The kind name must match exactly, case included. An unknown name gives nullptr, which ParseFault
// reports as a malformed spec.
const FaultRow* FindRow(const std::string& name) {
    for (const FaultRow& row : kFaultRows) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

// A plain decimal number (digits, at most one point), nothing else.
std::optional<double> ParseSeconds(const std::string& text) {
    // Only digits and one point get through, so signs, exponents and spaces never reach strtod.
    // '.' alone is refused, but '5.' and '.5' pass and read as 5 and 0.5. The 12-character cap
    // keeps the number small before the 3600 check.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.') || text == ".") {
        return std::nullopt;
    }
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace

// Failures due on a bus endpoint, counted down by the bus thread's packet rule.
struct FaultSchedule::PacketErrors {
    // Apply adds to these counters while the bus thread's rule takes from them, so both sides go
    // through atomics.
    std::atomic<ULONG> playback{0};
    std::atomic<ULONG> capture{0};
};

std::optional<FaultSpec> ParseFault(const std::string& text, std::string* error) {
    const size_t at = text.find('@');
    const FaultRow* row = at == std::string::npos ? nullptr : FindRow(text.substr(0, at));
    if (row == nullptr) {
        *error = "--fault takes KIND@SECONDS[:VALUE] with a KIND of --help's list, not '" + text + "'";
        return std::nullopt;
    }
    // The search for ':' starts at '@', so only a colon after the time counts. The length colon -
    // at - 1 takes the text between the two, or the rest of the spec when there is no colon.
    const size_t colon = text.find(':', at);
    const std::optional<double> seconds = ParseSeconds(text.substr(at + 1, colon == std::string::npos ? std::string::npos : colon - at - 1));
    if (!seconds || *seconds > kMaxFaultSeconds) {
        *error = "--fault '" + text + "': SECONDS is a decimal number of seconds up to 3600";
        return std::nullopt;
    }
    ULONG value = row->defaultValue;
    if (colon != std::string::npos) {
        const std::string given = text.substr(colon + 1);
        // Kinds whose default is 0 take no VALUE at all. A given VALUE must be digits only and
        // from 1 to 100000. The six-character cap keeps stoul far from overflow before the range
        // check.
        if (row->defaultValue == 0 || given.empty() || given.size() > 6 ||
            given.find_first_not_of("0123456789") != std::string::npos || std::stoul(given) == 0 ||
            std::stoul(given) > kMaxFaultValue) {
            *error = "--fault '" + text + "': " + (row->defaultValue == 0 ? std::string(row->name) + " takes no VALUE"
                                                                         : "VALUE is a whole number from 1 to 100000");
            return std::nullopt;
        }
        value = ULONG(std::stoul(given));
    }
    return FaultSpec{row->kind, *seconds, value, text};
}

// Each line is a 19-space indent, then the name padded with spaces to 22 columns, then the row's
// help text, so all descriptions start in one column.
std::string FaultHelp() {
    std::string help;
    for (const FaultRow& row : kFaultRows) {
        std::string name = row.name;
        name.resize(22, ' ');
        help += "                   " + name + row.help + "\n";
    }
    return help;
}

// Only Apply sizes m_appliedAt, so it is empty before the first Apply. Resizing the copy still
// gives one entry per spec, with unreached ones left empty.
std::vector<std::optional<double>> FaultSchedule::AppliedAt() const {
    std::vector<std::optional<double>> applied = m_appliedAt;
    applied.resize(m_faults.size());
    return applied;
}

// A spec fires on the first call at or after its time, so how precise the timing is depends on how
// often the caller calls Apply.
void FaultSchedule::Apply(double seconds, FaultTargets& targets) {
    m_appliedAt.resize(m_faults.size());
    // This runs before the loop. If one clock loss ends and another starts in the same call, the
    // later SetClockLost(true) wins and the clock stays lost.
    if (m_clockBackAt && seconds >= *m_clockBackAt) {
        targets.audio.SetClockLost(false);
        m_clockBackAt.reset();
    }
    for (size_t i = 0; i < m_faults.size(); ++i) {
        const FaultSpec& fault = m_faults[i];
        // Once the device is unplugged nothing further is applied, and those specs stay unreached
        // in AppliedAt.
        if (m_appliedAt[i] || seconds < fault.atSeconds || m_unplugged) continue;
        m_appliedAt[i] = seconds;
        switch (fault.kind) {
        case FaultKind::ClockLoss:
            targets.audio.SetClockLost(true);
            // VALUE is in ms. For example, clock-loss@1:250 applied at 1.0 s restores the clock on
            // the first call at or after 1.25 s. A second clock loss before then moves the end
            // time to its own.
            m_clockBackAt = seconds + fault.value / 1000.0;
            break;
        case FaultKind::FeedbackStuck:
            targets.audio.SetFeedbackFault(sim::audio::FeedbackFault::Stuck);
            break;
        case FaultKind::FeedbackNoisy:
            targets.audio.SetFeedbackFault(sim::audio::FeedbackFault::Noisy);
            break;
        case FaultKind::FeedbackZero:
            targets.audio.SetFeedbackFault(sim::audio::FeedbackFault::Zero);
            break;
        case FaultKind::FeedbackOutOfRange:
            targets.audio.SetFeedbackFault(sim::audio::FeedbackFault::OutOfRange);
            break;
        case FaultKind::PlaybackPacketErrors:
        case FaultKind::CapturePacketErrors: {
            // The rule is installed on the first packet-error fault only, with the endpoints as
            // they were then. Later faults only add to the counters. The lambda holds its own
            // shared_ptr, so the counters live as long as the rule does.
            if (!m_packetErrors) {
                m_packetErrors = std::make_shared<PacketErrors>();
                const UCHAR playback = targets.playbackEndpoint;
                const UCHAR capture = targets.captureEndpoint;
                targets.usb.SetPacketFaults([errors = m_packetErrors, playback, capture](
                                                const sim::usb::PacketContext& packet)
                                                -> std::optional<sim::usb::PacketFault> {
                    std::atomic<ULONG>* due = packet.endpoint == playback  ? &errors->playback
                                              : packet.endpoint == capture ? &errors->capture
                                                                           : nullptr;
                    ULONG left = due != nullptr ? due->load() : 0;
                    // The compare-exchange takes one only while the counter is nonzero, so the
                    // count never goes below 0 even while Apply adds to it. Each packet that took
                    // one fails with an isochronous transfer error. Packets on other endpoints
                    // find no counter and pass.
                    while (left != 0 && !due->compare_exchange_weak(left, left - 1)) {
                    }
                    if (left == 0) return std::nullopt;
                    return sim::usb::PacketFault{USBD_STATUS_ISO_TD_ERROR, std::nullopt};
                });
            }
            (fault.kind == FaultKind::PlaybackPacketErrors ? m_packetErrors->playback : m_packetErrors->capture) +=
                fault.value;
            break;
        }
        case FaultKind::CompletionStall:
            targets.bus.StallCompletions(fault.value);
            break;
        case FaultKind::Unplug:
            // The flag is set here, so the specs after this one in the same loop are skipped too.
            targets.usb.Disconnect();
            m_unplugged = true;
            break;
        }
    }
}

}  // namespace brk7sim
