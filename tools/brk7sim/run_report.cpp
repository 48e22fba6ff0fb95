/*
 * Turns one run's RunOutcome, with the RunRequest behind it, into report.json through nlohmann's
 * ordered_json and into a plain-text summary. Both writers take discontinuities from AllEvents,
 * name kinds with EventName and convert frame positions to seconds the same way, so the JSON and
 * the summary list the same events in the same order. A part a run did not have becomes JSON null
 * or a skipped summary line, keyed on zero channels, a zero buffer size, an empty pacing or an
 * empty optional.
 */
#include "run_report.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "stream_run.h"

namespace brk7sim {
namespace {

using Json = nlohmann::ordered_json;

// NotTheSignal breaks out of the switch, so it and any value outside the listed kinds both come
// out as "notTheSignal".
const char* EventName(sim::audio::StreamEvent::Kind kind) {
    switch (kind) {
    case sim::audio::StreamEvent::Kind::Dropped:
        return "dropped";
    case sim::audio::StreamEvent::Kind::Duplicated:
        return "duplicated";
    case sim::audio::StreamEvent::Kind::Repeated:
        return "repeated";
    case sim::audio::StreamEvent::Kind::Silence:
        return "silence";
    case sim::audio::StreamEvent::Kind::SwappedChannels:
        return "swappedChannels";
    case sim::audio::StreamEvent::Kind::NotTheSignal:
        break;
    }
    return "notTheSignal";
}

// A stream with no channels is null in the JSON; otherwise the container size goes out in bits, so
// 3-byte containers read containerBits 24.
Json Format(const DeviceStreamFormat& format) {
    if (format.channels == 0) return nullptr;
    return Json{{"channels", format.channels},
                {"containerBits", format.containerBytes * 8},
                {"bitResolution", format.bitResolution}};
}

// Holds a reference into the outcome's monitor results, so a NamedEvent must not outlive the
// RunOutcome it came from.
struct NamedEvent {
    const char* stream;
    ULONG rate;
    const sim::audio::StreamEvent& event;
};

// Playback events come first, then capture events, each in stored order; the list is not merged by
// time across streams. Each carries its own stream's rate for the seconds conversion.
std::vector<NamedEvent> AllEvents(const RunOutcome& outcome) {
    std::vector<NamedEvent> events;
    for (const sim::audio::StreamEvent& event : outcome.monitor.playbackEvents) {
        events.push_back({"playback", outcome.playback.rate, event});
    }
    for (const sim::audio::StreamEvent& event : outcome.monitor.captureEvents) {
        events.push_back({"capture", outcome.capture.rate, event});
    }
    return events;
}

// Fixed(2.5, 2) gives "2.50"; snprintf truncates to the 64-byte buffer rather than overrunning it.
std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

// Stated beside the figure in report.json so a reader takes it as an upper bound, not the driver's
// time alone.
const char* const kDriverCpuMethod =
    "the process's CPU time while the clients stream, less the CPU time of the tool's own threads "
    "(its main, monitor and sampler threads) and of the virtual device's handlers; what remains is "
    "the driver's system threads, DPCs, work items and completion routines together with the "
    "simulated bus's own scheduling, so the figure is an upper bound, per second of audio played";

// A zero buffer size means the Windows audio path was not used, so the whole "windows" key is
// null; recordedFile is null unless a record path was given.
Json WindowsJson(const RunRequest& request, const RunOutcome& outcome) {
    if (outcome.windowsBufferMs == 0) return nullptr;
    Json clients = Json::array();
    for (const WindowsClientFigures& client : outcome.windowsClients) {
        clients.push_back({{"direction", client.direction},
                           {"bufferFrames", client.bufferFrames},
                           {"services", client.services},
                           {"glitches", client.glitches},
                           {"positionJumps", client.positionJumps},
                           {"positionRegressions", client.positionRegressions},
                           {"stalls", client.stalls},
                           {"reportedHardwareLatencyMs", client.hardwareLatencyMs},
                           {"reportedStreamLatencyMs", client.streamLatencyMs},
                           {"failure", client.failure},
                           {"notes", client.notes},
                           {"violations", client.violations}});
    }
    return {{"bufferMs", outcome.windowsBufferMs},
            {"recordedFile", request.recordPath.empty() ? Json(nullptr) : Json(request.recordPath)},
            {"clients", clients}};
}

// Keys come out in the order written below, because ordered_json keeps insertion order; dump(2)
// indents by two spaces.
void WriteRunJson(const RunRequest& request, const RunOutcome& outcome, std::ostream& out) {
    Json discontinuities = Json::array();
    for (const NamedEvent& named : AllEvents(outcome)) {
        // Position 96000 at 48000 Hz gives 2.0 seconds; a zero rate gives 0 instead of dividing by
        // zero.
        discontinuities.push_back({{"stream", named.stream},
                                   {"kind", EventName(named.event.kind)},
                                   {"position", named.event.position},
                                   {"seconds", named.rate == 0 ? 0.0 : double(named.event.position) / named.rate},
                                   {"frames", named.event.frames},
                                   {"busMicroframe", named.event.busMicroframe}});
    }
    Json faults = Json::array();
    for (size_t i = 0; i < outcome.faults.size(); ++i) {
        // faultsAppliedAt may be shorter than faults or hold an empty slot; either way
        // appliedAtSeconds is null.
        const bool applied = i < outcome.faultsAppliedAt.size() && outcome.faultsAppliedAt[i].has_value();
        faults.push_back({{"spec", outcome.faults[i].text},
                          {"appliedAtSeconds", applied ? Json(*outcome.faultsAppliedAt[i]) : Json(nullptr)}});
    }
    const LatencyStatistics& latency = outcome.monitor.latency;
    // asio is null when no ASIO buffer size was set; xruns holds the counters since the signal
    // started and totals those of the whole run.
    Json report = {
        {"device",
         {{"name", request.device.name},
          {"release", outcome.release2 ? "2.0" : "1.0"},
          {"highSpeed", outcome.highSpeed},
          {"feedbackMode", outcome.feedbackMode}}},
        {"clock", outcome.clock},
        {"rate", outcome.rate},
        {"requestedSeconds", request.seconds},
        {"audioSeconds", outcome.audioSeconds},
        {"driftPpm", request.driftPpm},
        {"signal", request.signal.Name()},
        {"pacing", outcome.pacing},
        {"asio", outcome.asioBufferFrames == 0 ? Json(nullptr)
                                               : Json{{"bufferFrames", outcome.asioBufferFrames},
                                                      {"bufferSwitches", outcome.asioSwitches},
                                                      {"resetsFollowed", outcome.asioResets}}},
        {"windows", WindowsJson(request, outcome)},
        {"result", outcome.result},
        {"reason", outcome.reason},
        {"format", {{"playback", Format(outcome.playback)}, {"capture", Format(outcome.capture)}}},
        {"xruns",
         {{"underruns", outcome.underruns},
          {"overruns", outcome.overruns},
          {"captureOverruns", outcome.captureOverruns},
          {"lostCaptureTransfers", outcome.monitor.lostCaptureBlocks},
          {"restarts", outcome.restarts}}},
        {"totals",
         {{"underruns", outcome.playbackTotals.underruns},
          {"overruns", outcome.playbackTotals.overruns},
          {"captureOverruns", outcome.captureTotals.overruns},
          {"restarts", outcome.totalRestarts}}},
        {"discontinuities", discontinuities},
        {"feedback", outcome.feedback ? Json{{"format", outcome.feedback->format},
                                             {"samples", outcome.feedback->samples},
                                             {"minimumHz", outcome.feedback->minimumHz},
                                             {"meanHz", outcome.feedback->meanHz},
                                             {"maximumHz", outcome.feedback->maximumHz}}
                                       : Json(nullptr)},
        {"latency",
         {{"targetMs", outcome.latencyTargetMs},
          {"samples", latency.samples},
          {"minimumMs", latency.minimumMs},
          {"meanMs", latency.meanMs},
          {"maximumMs", latency.maximumMs}}},
        {"driverCpu", {{"msPerAudioSecond", outcome.driverCpuMsPerAudioSecond}, {"method", kDriverCpuMethod}}},
        {"faults", faults},
        {"driverErrors", outcome.driverErrors},
        {"files", outcome.files},
        {"plotProblem", outcome.plotProblem},
    };
    out << report.dump(2) << '\n';
}

// Prints a heading, then optional playback, ASIO, Windows client and capture lines, the stream
// figures, faults, errors, result and the files written.
void WriteRunSummary(const RunRequest& request, const RunOutcome& outcome, std::ostream& out) {
    out << "brk7sim run: " << request.device.name << " at " << outcome.rate << " Hz, " << request.signal.Name()
        << " for " << Fixed(request.seconds, 1) << " s, drift " << request.driftPpm << " ppm, " << outcome.clock
        << " clock\n";
    // Playback and capture lines appear only for nonzero channels, the ASIO line only for a
    // nonzero buffer size.
    if (outcome.playback.channels != 0) {
        out << "  playback: " << outcome.playback.channels << " channels, " << outcome.playback.bitResolution
            << " of " << outcome.playback.containerBytes * 8 << " bits, " << outcome.feedbackMode
            << " feedback, frames " << (outcome.pacing == "capture" ? "placed ahead at capture completions"
                                                                     : "filled at packet submission")
            << '\n';
    }
    if (outcome.asioBufferFrames != 0) {
        out << "  ASIO client: " << outcome.asioBufferFrames << "-frame buffers through the private channel, "
            << outcome.asioSwitches << " buffer switches, " << outcome.asioResets << " resets followed\n";
    }
    // A client's notes repeat the same few lines in a bad run: the first ones tell.
    constexpr size_t kNotesShown = 5;
    // One line per Windows client, followed by its failure if any, at most kNotesShown notes and
    // every miniport violation.
    for (const WindowsClientFigures& client : outcome.windowsClients) {
        out << "  Windows " << client.direction << " client: " << outcome.windowsBufferMs << " ms buffer ("
            << client.bufferFrames << " frames), " << client.services << " services, " << client.glitches
            << " glitches, " << client.positionJumps << " position jumps, " << client.positionRegressions
            << " regressions, " << client.stalls << " stalls; latency reported to the system "
            << Fixed(client.streamLatencyMs, 2) << " ms (hardware " << Fixed(client.hardwareLatencyMs, 2)
            << " ms)\n";
        if (!client.failure.empty()) out << "    failed: " << client.failure << '\n';
        for (size_t i = 0; i < client.notes.size() && i < kNotesShown; ++i) out << "    " << client.notes[i] << '\n';
        for (const std::string& violation : client.violations) out << "    miniport violation: " << violation << '\n';
    }
    if (outcome.capture.channels != 0) {
        out << "  capture: " << outcome.capture.channels << " channels, " << outcome.capture.bitResolution << " of "
            << outcome.capture.containerBytes * 8 << " bits\n";
    }
    // An empty pacing skips every stream figure below: xrun counters, discontinuities, feedback,
    // latency and driver CPU.
    if (!outcome.pacing.empty()) {
        out << "  after start-up: " << outcome.underruns << " underruns, " << outcome.overruns << " overruns, "
            << outcome.restarts << " restarts, " << outcome.captureOverruns << " capture overruns, "
            << outcome.monitor.lostCaptureBlocks << " lost capture transfers\n";
        const std::vector<NamedEvent> events = AllEvents(outcome);
        out << "  discontinuities: " << (events.empty() ? "none" : std::to_string(events.size())) << '\n';
        // report.json lists them all; a broken run's summary stays readable.
        constexpr size_t kEventsShown = 20;
        for (size_t i = 0; i < events.size() && i < kEventsShown; ++i) {
            const NamedEvent& named = events[i];
            // Each event names the file its position counts frames of: playback events point at
            // kPlayedFile, capture events at the record path when given, else kCapturedFile; frame
            // 48000 at 48000 Hz prints as 1.000000 s.
            out << "    " << named.stream << ' ' << EventName(named.event.kind) << ", " << named.event.frames
                << " frames at frame " << named.event.position << " ("
                << Fixed(named.rate == 0 ? 0.0 : double(named.event.position) / named.rate, 6) << " s into "
                << (std::string(named.stream) == "playback" ? std::string(kPlayedFile)
                    : request.recordPath.empty()               ? std::string(kCapturedFile)
                                                               : request.recordPath) << ")\n";
        }
        // With 23 events, 20 are printed and this line adds "... and 3 more".
        if (events.size() > kEventsShown) {
            out << "    ... and " << events.size() - kEventsShown << " more in " << kReportFile << '\n';
        }
        if (outcome.feedback) {
            out << "  feedback (" << outcome.feedback->format << "): min " << Fixed(outcome.feedback->minimumHz, 2)
                << " Hz, mean " << Fixed(outcome.feedback->meanHz, 2) << " Hz, max "
                << Fixed(outcome.feedback->maximumHz, 2) << " Hz\n";
        } else {
            out << "  feedback: none (the playback stream has no feedback endpoint)\n";
        }
        const LatencyStatistics& latency = outcome.monitor.latency;
        // The target is always printed, flagged as applying to capture-paced clients only when
        // pacing is not "capture".
        out << "  latency: measured min " << Fixed(latency.minimumMs, 2) << " ms, mean " << Fixed(latency.meanMs, 2)
            << " ms, max " << Fixed(latency.maximumMs, 2) << " ms; target " << Fixed(outcome.latencyTargetMs, 2)
            << " ms" << (outcome.pacing == "capture" ? "" : " (applies to capture-paced clients only)") << '\n';
        out << "  driver CPU: " << Fixed(outcome.driverCpuMsPerAudioSecond, 2)
            << " ms per second of audio (process CPU time less the tool's threads and the virtual device)\n";
    }
    // Every requested fault gets a line: its application time to three decimals, or "not reached"
    // when no time was recorded.
    for (size_t i = 0; i < outcome.faults.size(); ++i) {
        const bool applied = i < outcome.faultsAppliedAt.size() && outcome.faultsAppliedAt[i].has_value();
        out << "  fault " << outcome.faults[i].text << ": "
            << (applied ? "applied at " + Fixed(*outcome.faultsAppliedAt[i], 3) + " s" : std::string("not reached"))
            << '\n';
    }
    if (!outcome.driverErrors.empty()) out << "  driver errors: " << outcome.driverErrors << '\n';
    out << "  result: " << outcome.result << (outcome.reason.empty() ? "" : " (" + outcome.reason + ")") << '\n';
    // Printed only when pacing is set, like the other stream figures.
    if (!outcome.plotProblem.empty() && outcome.pacing.size() != 0) {
        out << "  timeline.png not drawn: " << outcome.plotProblem << '\n';
    }
    out << "  wrote:";
    // outcome.files holds names relative to the run's directory, so each is printed prefixed by
    // it.
    for (const std::string& file : outcome.files) out << ' ' << outcome.directory << '/' << file;
    // The record path is listed only when the device had a capture stream to record.
    if (!request.recordPath.empty() && outcome.capture.channels != 0) out << ' ' << request.recordPath;
    out << '\n';
}

}  // namespace brk7sim
