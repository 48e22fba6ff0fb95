/*
 * Parses the brk7sim command line and runs the chosen subcommand. RunCommand picks the command
 * from the first argument. "inspect" goes through ParseInspect into an InspectRequest, and then
 * either a catalogue profile or a descriptor file is inspected and printed as text or JSON. "run"
 * goes to RunStreams, and "profiles" lists the catalogue. Output goes to `out` and problems to
 * `err`. The return value is an exit status: kExitAccepted, kExitRefused, or kExitBadInput for bad
 * usage or unreadable input.
 */
#include "command_line.h"

#include <optional>

#include "descriptor_file.h"
#include "device_inspection.h"
#include "report_json.h"
#include "report_text.h"
#include "run_command.h"
#include "sim/audio_catalogue.h"

namespace brk7sim {
namespace {

// RunUsage and RunHelp put the run command's text in among the literals. The first `+` needs
// RunUsage's std::string, because two literals cannot be added.
std::string Usage() {
    return "usage: brk7sim inspect [--json] [--speed full|high] [--rates LIST] [--current-rate HZ] FILE\n"
           "       brk7sim inspect [--json] [--rates LIST] [--current-rate HZ] --profile NAME\n" +
           RunUsage() +
           "       brk7sim profiles\n"
           "\n"
           "inspect   runs the driver's descriptor parsing on a device and prints what it makes of it,\n"
           "          down to the wave filter Windows would see.\n"
           "          FILE holds the device's descriptors in the Linux sysfs `descriptors` layout;\n"
           "          --profile takes a device of the catalogue instead.\n"
           "  --json         print the report as JSON\n"
           "  --speed        bus speed of FILE's device (default: high when bcdUSB >= 0x0200)\n"
           "  --rates LIST   comma-separated rates in Hz that FILE's release 2.0 clocks report, and the\n"
           "                 rates release 2.0 packet sizes are listed for\n"
           "                 (default 44100,48000,88200,96000,176400,192000)\n"
           "  --current-rate HZ  the rate stored for the device: the filter is shown at the rate a start\n"
           "                 settles on with it (default: none stored, as on a first start)\n"
           + RunHelp() +
           "profiles  lists the catalogue's device profiles\n"
           "\n"
           "exit status: 0 the driver accepts the device (run: the run was clean), 1 it refuses it (run: it\n"
           "was not), 2 bad usage or input\n";
}

// A request names either `file` or `profile`; ParseInspect refuses both and refuses neither.
struct InspectRequest {
    bool json = false;
    std::optional<std::string> file;
    std::optional<std::string> profile;
    InspectOptions options;
};

std::optional<sim::usb::Speed> ParseSpeed(const std::string& text) {
    if (text == "full") return sim::usb::Speed::Full;
    if (text == "high") return sim::usb::Speed::High;
    return std::nullopt;
}

}  // namespace

// Splits on commas and rejects the whole text on an empty item, a non-digit, more than ten digits,
// zero, a value above 32 bits, or more than kMaxRates entries. "44100,48000" gives {44100, 48000}.
// "" and "44100," fail on their empty item, because the loop runs once more after the last comma,
// while `start` equals the size.
std::optional<std::vector<ULONG>> ParseRates(const std::string& text) {
    std::vector<ULONG> rates;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        if (item.empty() || item.size() > 10 || item.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        // Ten digits can go past 32 bits, for example 9999999999, so the value is parsed as 64
        // bits and range-checked below.
        const unsigned long long rate = std::stoull(item);
        if (rate == 0 || rate > 0xFFFFFFFFull || rates.size() == kMaxRates) return std::nullopt;
        rates.push_back(ULONG(rate));
        start = comma + 1;
    }
    return rates;
}

namespace {

// Fills `request` from the arguments after "inspect"; an error message on failure.
std::optional<std::string> ParseInspect(const std::vector<std::string>& arguments, InspectRequest& request) {
    // Remembered so that a profile given alongside --speed can be refused after the loop.
    bool speedGiven = false;
    // Index 0 is "inspect" itself.
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool takesValue = argument == "--speed" || argument == "--rates" || argument == "--current-rate" ||
                                argument == "--profile";
        // Checked before any option takes `arguments[++i]`, so a trailing option never reads past
        // the end.
        if (takesValue && i + 1 == arguments.size()) return argument + " needs a value";
        if (argument == "--json") {
            request.json = true;
        } else if (argument == "--speed") {
            request.options.speed = ParseSpeed(arguments[++i]);
            if (!request.options.speed) return "--speed takes full or high, not '" + arguments[i] + "'";
            speedGiven = true;
        } else if (argument == "--rates") {
            std::optional<std::vector<ULONG>> rates = ParseRates(arguments[++i]);
            if (!rates) {
                return "--rates takes up to " + std::to_string(kMaxRates) +
                       " comma-separated rates in Hz, not '" + arguments[i] + "'";
            }
            request.options.clockRates = std::move(*rates);
        } else if (argument == "--current-rate") {
            // Reuses the list parser and then insists on exactly one item.
            const std::optional<std::vector<ULONG>> rate = ParseRates(arguments[++i]);
            if (!rate || rate->size() != 1) return "--current-rate takes one rate in Hz, not '" + arguments[i] + "'";
            request.options.currentRate = rate->front();
        } else if (argument == "--profile") {
            request.profile = arguments[++i];
        } else if (argument.size() > 1 && argument[0] == '-') {
            return "unknown option " + argument;
        } else if (request.file) {
            return "one FILE only";
        } else {
            request.file = argument;
        }
    }
    // These checks run after every argument is read, so the order of the options does not matter.
    if (request.file && request.profile) return "a FILE or --profile, not both";
    if (!request.file && !request.profile) return "a FILE or --profile NAME is needed";
    if (speedGiven && request.profile) return "--speed applies to a FILE; a profile has its own speed";
    return std::nullopt;
}

int PrintReport(const DeviceReport& report, bool json, std::ostream& out) {
    if (json) {
        WriteReportJson(report, out);
    } else {
        WriteReportText(report, out);
    }
    // The report is printed even when the driver refuses the device; only the exit status differs.
    return report.Accepted() ? kExitAccepted : kExitRefused;
}

int Inspect(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    InspectRequest request;
    if (std::optional<std::string> problem = ParseInspect(arguments, request)) {
        // Parse errors add the usage text; errors after parsing give only the message.
        err << "brk7sim inspect: " << *problem << "\n" << Usage();
        return kExitBadInput;
    }
    if (request.profile) {
        const sim::audio::CatalogueEntry* entry = sim::audio::FindProfile(*request.profile);
        if (entry == nullptr) {
            err << "brk7sim inspect: no profile named '" << *request.profile << "' (see brk7sim profiles)\n";
            return kExitBadInput;
        }
        return PrintReport(InspectProfile(entry->profile, request.options), request.json, out);
    }
    const FileContents contents = ReadDescriptorFile(*request.file);
    if (!contents.error.empty()) {
        err << "brk7sim inspect: " << *request.file << ": " << contents.error << '\n';
        return kExitBadInput;
    }
    const BlobInspection inspection = InspectBlob(contents.bytes, request.options);
    // InspectBlob returns either a report or a message, and a message means the descriptors were
    // rejected as input.
    if (const std::string* problem = std::get_if<std::string>(&inspection)) {
        err << "brk7sim inspect: " << *request.file << ": " << *problem << '\n';
        return kExitBadInput;
    }
    return PrintReport(std::get<DeviceReport>(inspection), request.json, out);
}

int ListProfiles(std::ostream& out) {
    for (const sim::audio::CatalogueEntry& entry : sim::audio::Catalogue()) {
        out << entry.name << "\n    " << entry.description << '\n';
    }
    return kExitAccepted;
}

}  // namespace

// The whole argument list, command included, goes to each subcommand.
int RunCommand(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    if (arguments.empty()) {
        err << Usage();
        return kExitBadInput;
    }
    const std::string& command = arguments[0];
    if (command == "inspect") return Inspect(arguments, out, err);
    if (command == "run") return RunStreams(arguments, out, err);
    if (command == "profiles") {
        // "profiles" with any further argument is bad usage.
        if (arguments.size() == 1) return ListProfiles(out);
        err << "brk7sim profiles: takes no arguments\n";
        return kExitBadInput;
    }
    if (command == "--help" || command == "help") {
        out << Usage();
        return kExitAccepted;
    }
    err << "brk7sim: unknown command '" << command << "'\n" << Usage();
    return kExitBadInput;
}

}  // namespace brk7sim
