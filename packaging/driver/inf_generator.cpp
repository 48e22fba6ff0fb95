// Writes the driver package's INF: the template with each @NAME@ line replaced by the lines the
// driver's own tables give (hardware identifiers, subdevice names, registry values and their
// defaults), and the driver version and date filled in. Also writes the installer's header with
// the names the uninstaller removes. A build-time tool that runs on the build machine.
//
//   inf_generator TEMPLATE INF NSIS_HEADER VERSION DATE
//     VERSION  w.x.y.z, DATE  mm/dd/yyyy (the INF's DriverVer)

#include "base/registry_layout.h"
#include "core/subdevice_names.h"
#include "shared/device_models.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// REG_DWORD, and never over a value that exists: a reinstall keeps what the user or the driver
// stored.
constexpr char kDwordNoClobber[] = "0x00010003";

constexpr char kServiceName[] = "BRK7AUDIO";

const char* const kInterfaceCategories[] = {"%KSCATEGORY_AUDIO%", "%KSCATEGORY_RENDER%", "%KSCATEGORY_CAPTURE%"};

std::vector<std::string> SubdeviceNames() {
    std::vector<std::string> names = {BRK7_SUBDEVICE_GUID};
#define BRK7_SUBDEVICE_NAME(rate) names.push_back(BRK7_SUBDEVICE_GUID "_" #rate);
    BRK7_SUBDEVICE_RATES(BRK7_SUBDEVICE_NAME)
#undef BRK7_SUBDEVICE_NAME
    return names;
}

std::string ModelLines() {
    std::ostringstream lines;
    for (const char* hardwareId : kBrk7ModelHardwareIds) {
        lines << "%KR7.DeviceDesc%=KR7.Install," << hardwareId << "\n";
    }
    return lines.str();
}

std::string InterfaceLines() {
    std::ostringstream lines;
    for (const std::string& name : SubdeviceNames()) {
        for (const char* category : kInterfaceCategories) {
            lines << "AddInterface=" << category << ",\"" << name << "\",KR7.Wave.Interface\n";
        }
    }
    return lines.str();
}

// The AddReg lines of one place; "key" is the root and subkey as the section's lines name them.
std::string DefaultLines(RegistryPlace place, const std::string& key) {
    std::ostringstream lines;
    for (const RegistryDwordDefault& entry : kRegistryDwordDefaults) {
        if (entry.place == place) {
            lines << key << "," << entry.name << "," << kDwordNoClobber << "," << entry.value << "\n";
        }
    }
    return lines.str();
}

std::string InstallerHeader() {
    std::ostringstream header;
    header << "; Generated from the driver's tables with its INF.\n"
           << "!define DRIVER_SERVICE \"" << kServiceName << "\"\n"
           << "!define DRIVER_PERFORMANCE_KEY \"" << BRK7_PERFORMANCE_KEY << "\"\n";
    return header.str();
}

bool ReadFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Replaces each line that holds only "@NAME@" by the lines of NAME, and "@NAME@" inside other
// lines by the value of NAME. Every name must be used exactly once; an unknown name is an error.
bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) std::cerr << "inf_generator: cannot write " << path << "\n";
    return static_cast<bool>(out);
}

bool Fill(const std::string& templateText, const std::map<std::string, std::string>& values, std::string& out,
          std::string& error) {
    std::map<std::string, int> uses;
    static const std::regex kPlaceholder("@([A-Z_]+)@");
    std::string rest = templateText;
    std::smatch match;
    while (std::regex_search(rest, match, kPlaceholder)) {
        const std::string name = match[1];
        const auto value = values.find(name);
        if (value == values.end()) {
            error = "unknown placeholder @" + name + "@";
            return false;
        }
        ++uses[name];
        out += match.prefix();
        std::string replacement = value->second;
        // A block replaces its whole line: drop the block's last newline, the line keeps its own.
        if (!replacement.empty() && replacement.back() == '\n') replacement.pop_back();
        out += replacement;
        rest = match.suffix();
    }
    out += rest;
    for (const auto& entry : values) {
        if (uses[entry.first] != 1) {
            error = "placeholder @" + entry.first + "@ used " + std::to_string(uses[entry.first]) + " times, not once";
            return false;
        }
    }
    return true;
}

// INF files are read as CRLF text on Windows.
std::string WithCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        if (c == '\n') out += '\r';
        if (c != '\r') out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: inf_generator TEMPLATE INF NSIS_HEADER VERSION DATE\n";
        return 2;
    }
    const std::string templatePath = argv[1];
    const std::string infPath = argv[2];
    const std::string headerPath = argv[3];
    const std::string version = argv[4];
    const std::string date = argv[5];
    if (!std::regex_match(version, std::regex(R"(\d{1,5}(\.\d{1,5}){3})"))) {
        std::cerr << "inf_generator: version '" << version << "' is not w.x.y.z\n";
        return 2;
    }
    if (!std::regex_match(date, std::regex(R"((0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01])/\d{4})"))) {
        std::cerr << "inf_generator: date '" << date << "' is not mm/dd/yyyy\n";
        return 2;
    }
    std::string templateText;
    if (!ReadFile(templatePath, templateText)) {
        std::cerr << "inf_generator: cannot read " << templatePath << "\n";
        return 1;
    }
    const std::map<std::string, std::string> values = {
        {"DRIVER_VERSION", version},
        {"DRIVER_DATE", date},
        {"SERVICE_NAME", kServiceName},
        {"MODELS", ModelLines()},
        {"INTERFACES", InterfaceLines()},
        {"PARAMETERS_DEFAULTS", DefaultLines(RegistryPlace::kServiceParameters, "HKR," BRK7_PARAMETERS_KEY)},
        {"HARDWARE_KEY_DEFAULTS", DefaultLines(RegistryPlace::kDeviceHardwareKey, "HKR,")},
        {"PERFORMANCE_DEFAULTS", DefaultLines(RegistryPlace::kPerformanceKey, "HKLM,\"" BRK7_PERFORMANCE_KEY "\"")},
    };
    std::string inf;
    std::string error;
    if (!Fill(templateText, values, inf, error)) {
        std::cerr << "inf_generator: " << templatePath << ": " << error << "\n";
        return 1;
    }
    return WriteFile(infPath, WithCrLf(inf)) && WriteFile(headerPath, InstallerHeader()) ? 0 : 1;
}
