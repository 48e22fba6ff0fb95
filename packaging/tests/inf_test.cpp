// The driver package's INF read with the system's own INF parser: it opens, every section it
// names exists, every string resolves, the service is a demand-start kernel driver with its
// Parameters key, and its interfaces are exactly the names the driver's code registers, in the
// system's audio, render and capture categories. BRK7_PACKAGE_INF names the INF.

#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <setupapi.h>
#include <ks.h>
#include <ksmedia.h>

#include <cwctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver_subdevice_names.h"

namespace {

// One parsed INF line, tagged with the section it came from so a failure message can say where the
// bad value sits.
struct InfLine {
    std::wstring section;
    std::wstring key;                  // empty for a line without "key ="
    std::vector<std::wstring> fields;  // fields[0] is the first value after the key
};

// Works on a copy. Directive, section and GUID comparisons below go through it so that case never
// matters.
std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// StringFromGUID2 writes the braced form of 38 characters plus the terminator, which fits the
// 40-character buffer. It is uppercased so it equals the uppercased GUID fields read from the INF.
std::wstring GuidText(const GUID& guid) {
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return Upper(text);
}

// Text of a %name% the parser left in place: only numeric directory ids may remain.
bool HasUnresolvedString(const std::wstring& text) {
    // Walks each % sign. A % with no partner counts as unresolved, and the text between a pair
    // must be all digits. So in %10%\x the pair encloses 10 and passes, while %Name% fails at the
    // N. An empty %% passes.
    for (size_t start = text.find(L'%'); start != std::wstring::npos; start = text.find(L'%', start + 1)) {
        const size_t end = text.find(L'%', start + 1);
        if (end == std::wstring::npos) return true;
        for (size_t i = start + 1; i < end; ++i) {
            if (!std::iswdigit(text[i])) return true;
        }
        // Moves past the closing %, so the next search starts after this pair and its closing sign
        // is never taken as an opening one.
        start = end;
    }
    return false;
}

// Opens the INF once per test. A fatal failure in SetUp stops the test before its body, so the
// helpers below only ever read through an open m_inf.
class DriverInf : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t path[MAX_PATH] = {};
        ASSERT_GT(GetEnvironmentVariableW(L"BRK7_PACKAGE_INF", path, MAX_PATH), 0u) << "BRK7_PACKAGE_INF is not set";
        UINT errorLine = 0;
        // INF_STYLE_WIN4 accepts only the modern INF format. errorLine receives the line where
        // parsing stopped, and the assertion reports it.
        m_inf = SetupOpenInfFileW(path, nullptr, INF_STYLE_WIN4, &errorLine);
        ASSERT_NE(m_inf, INVALID_HANDLE_VALUE) << "the setup API refuses the INF: error " << GetLastError()
                                               << " at line " << errorLine;
    }
    // Closes only a handle that was actually opened, because SetUp may have failed before or at
    // the open.
    void TearDown() override {
        if (m_inf != INVALID_HANDLE_VALUE) SetupCloseInfFile(m_inf);
    }

    // SetupGetLineCountW returns -1 for a missing section, so a section that exists but is empty
    // still counts as present.
    bool HasSection(const std::wstring& section) const { return SetupGetLineCountW(m_inf, section.c_str()) >= 0; }

    // Reads every line of the section with one context. An absent section yields an empty list,
    // not a failure, so callers check presence themselves where it matters.
    std::vector<InfLine> Lines(const std::wstring& section) const {
        std::vector<InfLine> lines;
        INFCONTEXT context;
        if (!SetupFindFirstLineW(m_inf, section.c_str(), nullptr, &context)) return lines;
        do {
            // Field 0 is the line's key, and fields 1 to count are its values.
            InfLine line{section, Field(context, 0), {}};
            const DWORD count = SetupGetFieldCount(&context);
            for (DWORD i = 1; i <= count; ++i) line.fields.push_back(Field(context, i));
            lines.push_back(line);
        } while (SetupFindNextLine(&context, &context));
        return lines;
    }

    // Gives the first value of the first line with that key. An empty key, a missing section or a
    // missing key all give empty text, which callers read as absent.
    std::wstring Value(const std::wstring& section, const std::wstring& key) const {
        INFCONTEXT context;
        if (key.empty() || !SetupFindFirstLineW(m_inf, section.c_str(), key.c_str(), &context)) return L"";
        return Field(context, 1);
    }

    // The install sections of every model line, from the Manufacturer section down.
    std::vector<std::wstring> InstallSections() const {
        std::vector<std::wstring> sections;
        // A Manufacturer line is name = models-base, target, target and so on. Each target joins
        // the base with a dot, so Brk7, NTamd64 gives [Brk7.NTamd64].
        for (const InfLine& manufacturer : Lines(L"Manufacturer")) {
            EXPECT_GE(manufacturer.fields.size(), 2u) << "a models section without a target platform";
            for (size_t i = 1; i < manufacturer.fields.size(); ++i) {
                const std::wstring models = manufacturer.fields[0] + L"." + manufacturer.fields[i];
                EXPECT_GT(SetupGetLineCountW(m_inf, models.c_str()), 0) << "models section [" << models << "]";
                for (const InfLine& model : Lines(models)) {
                    EXPECT_GE(model.fields.size(), 2u) << "model " << model.key << " without a hardware id";
                    // Field 0 of a model line is its install section; the hardware ids follow it.
                    sections.push_back(model.fields[0]);
                }
            }
        }
        return sections;
    }

    // Every line reachable from the install sections through the directives that name sections,
    // each section once. Include and Needs name sections of the system's own INFs.
    std::vector<InfLine> ReachableLines() const {
        std::vector<InfLine> reached;
        std::set<std::wstring> visited;
        std::vector<std::wstring> pending;
        for (const std::wstring& install : InstallSections()) {
            // The install section itself is always queued, so a missing one is reported. Its .HW,
            // .Services and .Interfaces companions are optional and are queued only when present.
            for (const wchar_t* suffix : {L"", L".HW", L".Services", L".Interfaces"}) {
                const std::wstring section = install + suffix;
                if (*suffix == L'\0' || HasSection(section)) pending.push_back(section);
            }
        }
        while (!pending.empty()) {
            const std::wstring section = pending.back();
            pending.pop_back();
            // Visited names are stored uppercased, so a section named twice in different case is
            // walked once, and cycles end.
            if (!visited.insert(Upper(section)).second) continue;
            EXPECT_TRUE(HasSection(section)) << "[" << section << "] is named but missing";
            for (const InfLine& line : Lines(section)) {
                reached.push_back(line);
                const std::wstring directive = Upper(line.key);
                // Every field of an AddReg or DelReg line names a registry section, so all of them
                // are followed.
                if (directive == L"ADDREG" || directive == L"DELREG") {
                    pending.insert(pending.end(), line.fields.begin(), line.fields.end());
                } else if (directive == L"COPYFILES") {
                    for (const std::wstring& files : line.fields) {
                        // A field starting with @ copies one file directly and names no section,
                        // so it is not followed.
                        if (files.empty() || files[0] != L'@') pending.push_back(files);
                    }
                } else if ((directive == L"ADDINTERFACE" || directive == L"ADDSERVICE") && line.fields.size() >= 3) {
                    pending.push_back(line.fields[2]);
                }
            }
        }
        return reached;
    }

    // A missing field, or one too long for the 1024-character buffer, makes SetupGetStringFieldW
    // fail and comes back as empty text.
    static std::wstring Field(INFCONTEXT& context, DWORD index) {
        wchar_t text[1024] = {};
        if (!SetupGetStringFieldW(&context, index, text, 1024, nullptr)) return L"";
        return text;
    }

    // Stays INVALID_HANDLE_VALUE until SetUp opens the file; TearDown checks for that before
    // closing.
    HINF m_inf = INVALID_HANDLE_VALUE;
};

// Every field of every line reached from the install sections must be free of leftover %name%
// text.
TEST_F(DriverInf, NamesOnlySectionsAndStringsItHas) {
    const std::vector<InfLine> lines = ReachableLines();
    ASSERT_FALSE(lines.empty());
    for (const InfLine& line : lines) {
        for (const std::wstring& field : line.fields) {
            EXPECT_FALSE(HasUnresolvedString(field)) << "[" << line.section << "] " << line.key << ": " << field;
        }
    }
    // [Version] is checked on its own because no install directive names it.
    for (const wchar_t* key : {L"Signature", L"Class", L"ClassGuid", L"Provider", L"CatalogFile", L"DriverVer"}) {
        const std::wstring value = Value(L"Version", key);
        EXPECT_FALSE(value.empty()) << "[Version] lacks " << key;
        EXPECT_FALSE(HasUnresolvedString(value)) << key << ": " << value;
    }
}

// Gathers every copied file name, from @file fields and from the lines of each CopyFiles section.
// Each must then be listed in [SourceDisksFiles] on a disk that [SourceDisksNames] has.
TEST_F(DriverInf, EveryCopiedFileHasASourceAndADestination) {
    std::vector<std::wstring> copied;
    for (const InfLine& line : ReachableLines()) {
        if (Upper(line.key) != L"COPYFILES") continue;
        for (const std::wstring& files : line.fields) {
            ASSERT_FALSE(files.empty());
            if (files[0] == L'@') {
                copied.push_back(files.substr(1));
                continue;
            }
            // A file section needs its own DestinationDirs entry or the DefaultDestDir fallback.
            EXPECT_FALSE(Value(L"DestinationDirs", files).empty() && Value(L"DestinationDirs", L"DefaultDestDir").empty())
                << "no destination for [" << files << "]";
            // A line of one value: the parser gives it as the key, the first field, or both.
            for (const InfLine& file : Lines(files)) {
                // Takes fields[0] when there is one, else the key, which covers both ways the
                // parser may report the line.
                copied.push_back(file.fields.empty() ? file.key : file.fields[0]);
                ASSERT_FALSE(copied.back().empty()) << "an empty line in [" << files << "]";
            }
        }
    }
    ASSERT_FALSE(copied.empty());
    for (const std::wstring& file : copied) {
        // The first value in [SourceDisksFiles] is the disk id, which is then looked up as a key
        // of [SourceDisksNames].
        const std::wstring disk = Value(L"SourceDisksFiles", file);
        ASSERT_FALSE(disk.empty()) << file << " is not in [SourceDisksFiles]";
        INFCONTEXT context;
        EXPECT_TRUE(SetupFindFirstLineW(m_inf, L"SourceDisksNames", disk.c_str(), &context))
            << file << " is on disk " << disk << ", which [SourceDisksNames] lacks";
    }
}

TEST_F(DriverInf, InstallsADemandStartKernelServiceWithItsParametersKey) {
    std::vector<InfLine> services;
    // Only the direct .Services section of each install section is searched, not every reachable
    // line.
    for (const std::wstring& install : InstallSections()) {
        for (const InfLine& line : Lines(install + L".Services")) {
            if (Upper(line.key) == L"ADDSERVICE") services.push_back(line);
        }
    }
    ASSERT_FALSE(services.empty()) << "no AddService";
    for (const InfLine& service : services) {
        ASSERT_GE(service.fields.size(), 3u);
        EXPECT_EQ(service.fields[0], L"BRK7AUDIO");
        // stoul with base 0 accepts both 0x-prefixed and decimal flags. An empty or non-numeric
        // field makes it throw, which fails the test.
        EXPECT_EQ(std::stoul(service.fields[1], nullptr, 0) & SPSVCINST_ASSOCSERVICE, DWORD{SPSVCINST_ASSOCSERVICE})
            << "the service is not the device's function driver";
        const std::wstring section = service.fields[2];
        // Base 0 again, so a value written as 0x1 or as 1 compares the same.
        EXPECT_EQ(std::stoul(Value(section, L"ServiceType"), nullptr, 0), DWORD{SERVICE_KERNEL_DRIVER});
        EXPECT_EQ(std::stoul(Value(section, L"StartType"), nullptr, 0), DWORD{SERVICE_DEMAND_START});
        const std::wstring binary = Upper(Value(section, L"ServiceBinary"));
        // Only the last 14 characters, the length of \BRK7AUDIO.SYS, are compared, so the
        // directory part may be anything.
        EXPECT_EQ(binary.substr(binary.size() - 14), L"\\BRK7AUDIO.SYS") << binary;
        // Driver entry fails unless it can open the service's Parameters key.
        bool createsParameters = false;
        INFCONTEXT context;
        // Only the first AddReg line of the service section is read. Each of its fields names a
        // registry section, and an HKR, Parameters line in any of them counts.
        if (SetupFindFirstLineW(m_inf, section.c_str(), L"AddReg", &context)) {
            for (DWORD i = 1; i <= SetupGetFieldCount(&context); ++i) {
                for (const InfLine& value : Lines(Field(context, i))) {
                    createsParameters |= value.fields.size() >= 2 && Upper(value.fields[0]) == L"HKR" &&
                                         Upper(value.fields[1]) == L"PARAMETERS";
                }
            }
        }
        EXPECT_TRUE(createsParameters) << "the service's AddReg does not create its Parameters key";
    }
}

// The INF side maps each AddInterface reference string to the category GUIDs declared for it. The
// driver side comes from the driver's own name lookup, and the two must match both ways.
TEST_F(DriverInf, InterfacesAreExactlyTheDriversSubdeviceNamesInEveryAudioCategory) {
    // GUID{STATIC_...} builds each GUID from the header's brace initialiser. Its text is
    // uppercased like the INF fields so the sets compare equal.
    const std::set<std::wstring> categories = {GuidText(GUID{STATIC_KSCATEGORY_AUDIO}),
                                               GuidText(GUID{STATIC_KSCATEGORY_RENDER}),
                                               GuidText(GUID{STATIC_KSCATEGORY_CAPTURE})};
    std::map<std::wstring, std::set<std::wstring>> inf;  // reference string -> categories
    for (const std::wstring& install : InstallSections()) {
        for (const InfLine& line : Lines(install + L".Interfaces")) {
            if (Upper(line.key) != L"ADDINTERFACE") continue;
            ASSERT_GE(line.fields.size(), 2u) << "AddInterface without a reference string";
            // Duplicate AddInterface lines for the same name and category collapse in the set, so
            // only distinct categories count.
            inf[line.fields[1]].insert(Upper(line.fields[0]));
        }
    }
    std::set<std::wstring> driver;
    for (const std::u16string& name : package_test::DriverSubdeviceNames()) {
        // Copies each UTF-16 unit into a wchar_t, which is also 16 bits on Windows, so the text is
        // unchanged.
        driver.insert(std::wstring(name.begin(), name.end()));
    }
    ASSERT_FALSE(driver.empty());
    for (const std::wstring& name : driver) {
        const auto found = inf.find(name);
        ASSERT_NE(found, inf.end()) << "the driver registers " << name << ", which the INF lacks";
        // Requires exact set equality: a missing category and an extra one both fail.
        EXPECT_EQ(found->second, categories) << name;
    }
    // The reverse check catches interfaces the INF declares that no rate of the driver produces.
    for (const auto& entry : inf) {
        EXPECT_TRUE(driver.count(entry.first)) << "the INF declares " << entry.first << ", which the driver never registers";
    }
}

}  // namespace
