/*
 * Implements the run subcommand: turns its arguments into a RunRequest, picks the virtual device
 * and streams once for each rate. RunStreams calls ParseRun, then ChooseDevice (a catalogue
 * profile or a descriptor file), then CheckWav, which may take the rate from a WAV file, then
 * MakeDirectories, whose list sets how many runs follow. Each run goes through RunAtRate, and its
 * outcome is written as report.json in its directory and printed as a summary on `out`. Bad input
 * prints to `err` and returns kExitBadInput, except a device the driver refuses, which returns
 * kExitRefused.
 */
#include "run_command.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "command_line.h"
#include "descriptor_file.h"
#include "file_audio_profile.h"
#include "run_report.h"
#include "sim/audio_catalogue.h"
#include "stream_run.h"

namespace brk7sim {
namespace {

constexpr const char* kDefaultProfile = "hs-async-dac-2.0";
constexpr double kMaxSeconds = 3600;
constexpr LONG kMaxDriftPpm = 10000;
// The --asio buffer must lie between 1 and this many frames.
constexpr ULONG kMaxAsioBufferFrames = 65536;
// The bounds, in whole milliseconds, of the Windows path's --buffer-ms.
constexpr ULONG kMinWindowsBufferMs = 3;
constexpr ULONG kMaxWindowsBufferMs = 1000;

// A plain decimal number: digits with at most one point.
std::optional<double> ParseDecimal(const std::string& text) {
    // Signs, exponents, more than one point, a lone "." and more than 12 characters are refused,
    // so "2.5" and ".5" parse but "-1" and "1e3" do not.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.') || text == ".") {
        return std::nullopt;
    }
    return std::stod(text);
}

std::optional<LONG> ParsePpm(const std::string& text) {
    // One leading sign is stripped before the digit check, so "+50" gives 50 and "-50" gives -50.
    const std::string digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    // Six digits can reach 999999, so the range check below is what keeps the value within ±10000
    // ppm.
    const LONG ppm = LONG(std::stol(digits)) * (text[0] == '-' ? -1 : 1);
    if (ppm < -kMaxDriftPpm || ppm > kMaxDriftPpm) return std::nullopt;
    return ppm;
}

// Options that ParseRun records for the later checks rather than writing straight into the
// request.
struct RunArguments {
    std::optional<std::string> profile;
    std::optional<std::string> file;
    std::optional<sim::usb::Speed> speed;
    std::optional<std::vector<ULONG>> rates;
    std::optional<std::string> wav;
    bool signalGiven = false;
    bool play = false;
    bool bufferGiven = false;
};

// Fills `request` and `given` from the arguments after "run"; an error message on failure.
std::optional<std::string> ParseRun(const std::vector<std::string>& arguments, RunRequest& request,
                                    RunArguments& given) {
    // Arguments start at index 1 because index 0 is "run" itself.
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Each option in this list consumes the next argument as its value; --real-time and FILE
        // consume none.
        const bool takesValue = argument == "--profile" || argument == "--speed" || argument == "--rates" ||
                                argument == "--seconds" || argument == "--drift" || argument == "--signal" ||
                                argument == "--fault" || argument == "--out" || argument == "--asio" ||
                                argument == "--play" || argument == "--record" || argument == "--buffer-ms";
        // A value-taking option that is the last argument is an error instead of reading past the
        // end.
        if (takesValue && i + 1 == arguments.size()) return argument + " needs a value";
        const std::string value = takesValue ? arguments[++i] : std::string();
        if (argument == "--profile") {
            given.profile = value;
        } else if (argument == "--speed") {
            if (value != "full" && value != "high") return "--speed takes full or high, not '" + value + "'";
            given.speed = value == "full" ? sim::usb::Speed::Full : sim::usb::Speed::High;
        } else if (argument == "--rates") {
            given.rates = ParseRates(value);
            if (!given.rates) {
                return "--rates takes up to " + std::to_string(kMaxRates) + " comma-separated rates in Hz, not '" +
                       value + "'";
            }
        } else if (argument == "--seconds") {
            const std::optional<double> seconds = ParseDecimal(value);
            if (!seconds || *seconds <= 0 || *seconds > kMaxSeconds) {
                return "--seconds takes a number of seconds above 0 and up to 3600, not '" + value + "'";
            }
            request.seconds = *seconds;
        } else if (argument == "--drift") {
            const std::optional<LONG> ppm = ParsePpm(value);
            if (!ppm) return "--drift takes whole ppm from -10000 to 10000, not '" + value + "'";
            request.driftPpm = *ppm;
        } else if (argument == "--real-time") {
            request.clock = RunClock::Real;
        } else if (argument == "--signal") {
            given.signalGiven = true;
            // Any value other than sine or sweep is taken as a WAV path, and CheckWav validates it
            // later.
            if (value == "sine" || value == "sweep") {
                request.signal.kind = value == "sine" ? SignalKind::Sine : SignalKind::Sweep;
            } else {
                request.signal = {SignalKind::Wav, value};
                given.wav = value;
            }
        } else if (argument == "--fault") {
            std::string problem;
            const std::optional<FaultSpec> fault = ParseFault(value, &problem);
            if (!fault) return problem;
            // --fault can repeat, and each fault is appended; other repeated options keep their
            // last value.
            request.faults.push_back(*fault);
        } else if (argument == "--asio") {
            const std::optional<double> frames = ParseDecimal(value);
            // The round-trip through ULONG refuses fractions: "2.5" becomes 2, which differs from
            // 2.5.
            if (!frames || *frames < 1 || *frames > kMaxAsioBufferFrames || *frames != double(ULONG(*frames))) {
                return "--asio takes a buffer of 1 to " + std::to_string(kMaxAsioBufferFrames) + " frames, not '" +
                       value + "'";
            }
            request.asioBufferFrames = ULONG(*frames);
        } else if (argument == "--play") {
            if (value.empty()) return "--play needs a WAV file";
            request.signal = {SignalKind::Wav, value};
            given.wav = value;
            given.play = true;
            // --play and --record both switch the run to the Windows audio path, which the checks
            // after the loop keep apart from --asio.
            request.windowsPath = true;
        } else if (argument == "--record") {
            if (value.empty()) return "--record needs a WAV file to write";
            request.recordPath = value;
            request.windowsPath = true;
        } else if (argument == "--buffer-ms") {
            const std::optional<double> ms = ParseDecimal(value);
            if (!ms || *ms < kMinWindowsBufferMs || *ms > kMaxWindowsBufferMs || *ms != double(ULONG(*ms))) {
                return "--buffer-ms takes whole milliseconds from " + std::to_string(kMinWindowsBufferMs) + " to " +
                       std::to_string(kMaxWindowsBufferMs) + ", not '" + value + "'";
            }
            request.windowsBufferMs = ULONG(*ms);
            given.bufferGiven = true;
        } else if (argument == "--out") {
            if (value.empty()) return "--out needs a directory";
            request.outDirectory = value;
        } else if (argument.size() > 1 && argument[0] == '-') {
            return "unknown option " + argument;
        } else if (given.file) {
            return "one FILE only";
        } else {
            given.file = argument;
        }
    }
    // These checks run after the loop so that they apply whatever order the options came in.
    if (given.file && given.profile) return "a FILE or --profile, not both";
    if (given.speed && !given.file) return "--speed applies to a FILE; a profile has its own speed";
    if (given.play && given.signalGiven) return "--play plays its WAV file: --signal does not go with it";
    if (request.windowsPath && request.asioBufferFrames != 0) {
        return "--asio streams through the private channel, --play and --record through the Windows audio path: "
               "one of them";
    }
    if (given.bufferGiven && !request.windowsPath) return "--buffer-ms sets the buffer of --play and --record";
    return std::nullopt;
}

// The device of the request, or the message and exit status that refuse it.
std::optional<std::string> ChooseDevice(const RunArguments& given, RunRequest& request, int* exitCode) {
    *exitCode = kExitBadInput;
    // With no FILE, the named profile, or the default profile, is looked up in the catalogue.
    if (!given.file) {
        const std::string name = given.profile.value_or(kDefaultProfile);
        const sim::audio::CatalogueEntry* entry = sim::audio::FindProfile(name);
        if (entry == nullptr) return "no profile named '" + name + "' (see brk7sim profiles)";
        request.device.name = name;
        request.device.profile = entry->profile;
        return std::nullopt;
    }
    const FileContents contents = ReadDescriptorFile(*given.file);
    if (!contents.error.empty()) return *given.file + ": " + contents.error;
    // The byte layout is checked before the driver builds a device from it, so bad files stay
    // input errors.
    if (std::optional<std::string> problem = CheckSysfsLayout(contents.bytes)) return *given.file + ": " + *problem;
    InspectOptions options;
    options.speed = given.speed;
    if (given.rates) options.clockRates = *given.rates;
    std::variant<RunDevice, std::string> device = RunDeviceFromFile(*given.file, contents.bytes, options);
    if (const std::string* problem = std::get_if<std::string>(&device)) {
        *exitCode = kExitRefused;
        return *given.file + ": " + *problem;
    }
    request.device = std::move(std::get<RunDevice>(device));
    return std::nullopt;
}

// A WAV signal plays at its own rate: it sets the rates when none are given and must match them.
std::optional<std::string> CheckWav(const RunArguments& given, RunRequest& request) {
    if (!given.wav) return std::nullopt;
    std::string problem;
    const WavReader reader(*given.wav, &problem);
    if (!reader.Valid()) return problem;
    // With no --rates, the WAV file's rate becomes the single run's rate.
    if (request.rates.empty()) {
        request.rates = {reader.Info().rate};
        return std::nullopt;
    }
    // Every requested rate must equal the file's rate, so several different rates together with a
    // WAV always fail.
    for (const ULONG rate : request.rates) {
        if (rate != reader.Info().rate) {
            return *given.wav + ": the WAV file is at " + std::to_string(reader.Info().rate) + " Hz, not " +
                   std::to_string(rate) + " Hz (run does not resample)";
        }
    }
    return std::nullopt;
}

// The directory of each rate's files, made and writable: DIR itself for one run, DIR/RATE for several.
std::optional<std::string> MakeDirectories(const RunRequest& request, std::vector<std::string>* directories) {
    // With no rates, one run still happens, written into DIR, and its rate is left to the driver;
    // several rates such as 44100 and 48000 go into DIR/44100 and DIR/48000.
    const size_t runs = std::max<size_t>(1, request.rates.size());
    for (size_t i = 0; i < runs; ++i) {
        const std::string directory =
            runs == 1 ? request.outDirectory : request.outDirectory + "/" + std::to_string(request.rates[i]);
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        // The directory must exist after creation and be writable by this process, checked with
        // access; the first failure stops the loop and leaves earlier directories in place.
        if (error || !std::filesystem::is_directory(directory) || access(directory.c_str(), W_OK) != 0) {
            return "--out: cannot write into " + directory + (error ? " (" + error.message() + ")" : std::string());
        }
        directories->push_back(directory);
    }
    return std::nullopt;
}

}  // namespace

std::string RunUsage() {
    return "       brk7sim run [--profile NAME | [--speed full|high] FILE] [--rates LIST] [--seconds N]\n"
           "                   [--drift PPM] [--real-time] [--signal sine|sweep|WAV] [--fault SPEC]... [--asio FRAMES]\n"
           "                   [--play WAV] [--record WAV] [--buffer-ms MS] [--out DIR]\n";
}

std::string RunHelp() {
    return "run       streams a signal through the driver's streaming engine on a virtual device: the\n"
           "          profile NAME (default " +
           std::string(kDefaultProfile) +
           "), or a device that behaves as FILE's descriptors say.\n"
           "          Writes into DIR (default brk7sim-run; DIR/RATE for each of several rates):\n"
           "          played.wav (what the device played), captured.wav (what the host captured),\n"
           "          report.json, timeline.tsv and timeline.png (FIFO level, feedback, latency), and\n"
           "          prints a summary. Exit status 0 only when no discontinuity or xrun followed\n"
           "          the start of the signal.\n"
           "  --rates LIST   rates to run at, one run each (default: the rate the driver's start\n"
           "                 settles on); for FILE also the rates its release 2.0 clocks report\n"
           "  --seconds N    seconds of audio from the signal's start (default 3)\n"
           "  --drift PPM    the device's sample clock deviation\n"
           "  --real-time    the simulation runs on the wall clock (default: a virtual clock that jumps\n"
           "                 from event to event, as fast as the host computes and unaffected by its load)\n"
           "  --signal       sine (997 Hz, channels in quadrature; default), sweep, or a WAV file\n"
           "                 at the run's rate\n"
           "  --asio FRAMES  stream through the private channel instead: an ASIO client in a process of\n"
           "                 its own with buffers of FRAMES frames (1 to 65536), as the ASIO driver does\n"
           "  --play WAV     play the WAV file (at the run's rate) through the Windows audio path: the\n"
           "                 driver's WaveRT pin, streamed as the system's audio engine streams a shared\n"
           "                 endpoint; the client's glitches and position faults count as discontinuities\n"
           "  --record WAV   record the device's capture through its WaveRT capture pin into WAV (instead\n"
           "                 of DIR/captured.wav); the signal plays through the Windows path as with --play\n"
           "  --buffer-ms MS the Windows client's buffer, two periods (3 to 1000, default 10)\n"
           "  --fault SPEC   KIND@SECONDS[:VALUE], SECONDS after the signal's start; KIND is one of\n" +
           FaultHelp();
}

int RunStreams(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    RunRequest request;
    RunArguments given;
    if (std::optional<std::string> problem = ParseRun(arguments, request, given)) {
        err << "brk7sim run: " << *problem << "\n" << RunUsage();
        return kExitBadInput;
    }
    // The rates are copied into the request before ChooseDevice and CheckWav, which both read or
    // fill them.
    if (given.rates) request.rates = *given.rates;
    int exitCode = kExitBadInput;
    if (std::optional<std::string> problem = ChooseDevice(given, request, &exitCode)) {
        err << "brk7sim run: " << *problem << '\n';
        return exitCode;
    }
    std::vector<std::string> directories;
    std::optional<std::string> problem = CheckWav(given, request);
    // The record check comes after CheckWav because a WAV can set the single rate.
    if (!problem && !request.recordPath.empty() && request.rates.size() > 1) {
        problem = "--record writes one file: give one rate";
    }
    if (!problem) problem = MakeDirectories(request, &directories);
    if (problem) {
        err << "brk7sim run: " << *problem << '\n';
        return kExitBadInput;
    }
    bool clean = true;
    // Each directory matches the rate at the same index, so the number of runs follows
    // MakeDirectories.
    for (size_t i = 0; i < directories.size(); ++i) {
        const std::optional<ULONG> rate = request.rates.empty() ? std::nullopt : std::optional<ULONG>(request.rates[i]);
        RunOutcome outcome = RunAtRate(request, rate, directories[i]);
        std::ofstream report(directories[i] + "/" + kReportFile);
        // The report is listed among the outcome's files before it is written, so report.json
        // names itself.
        outcome.files.push_back(kReportFile);
        WriteRunJson(request, outcome, report);
        // A report that cannot be written ends the command at once, even if earlier runs already
        // printed their summaries.
        if (!report) {
            err << "brk7sim run: " << directories[i] << "/" << kReportFile << ": cannot write\n";
            return kExitBadInput;
        }
        WriteRunSummary(request, outcome, out);
        // An unclean run does not stop later rates; it only turns the final status into
        // kExitRefused.
        clean = clean && outcome.Clean();
    }
    return clean ? kExitAccepted : kExitRefused;
}

}  // namespace brk7sim
