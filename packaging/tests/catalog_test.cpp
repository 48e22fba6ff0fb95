// The driver package's catalogue read with the system's catalogue API: it lists exactly the INF
// and the driver, each under the hash Windows looks it up by: the INF's file hash as the system
// computes it, and the driver's Authenticode hash, computed here from the image's sections as the
// Authenticode format lays it down (independently of the script that made the catalogue).
// BRK7_PACKAGE_DRIVER_FOLDER names the folder of brk7audio.inf, .sys and .cat.

#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>
#include <mscat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr char kPeImageData[] = "1.3.6.1.4.1.311.2.1.15";
constexpr char kFlatFileData[] = "1.3.6.1.4.1.311.2.1.25";

std::string Hex(const BYTE* data, DWORD size) {
    std::string text;
    char digits[3];
    for (DWORD i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof(digits), "%02X", data[i]);
        text += digits;
    }
    return text;
}

std::wstring DriverFolder() {
    wchar_t folder[MAX_PATH] = {};
    GetEnvironmentVariableW(L"BRK7_PACKAGE_DRIVER_FOLDER", folder, MAX_PATH);
    return folder;
}

std::vector<BYTE> ReadAll(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// SHA-1 over the given ranges of data, as hex.
std::string Sha1(const std::vector<BYTE>& data, const std::vector<std::pair<size_t, size_t>>& ranges) {
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return "";
    std::string text;
    if (CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash)) {
        bool hashed = true;
        for (const auto& range : ranges) {
            hashed = hashed && CryptHashData(hash, data.data() + range.first, static_cast<DWORD>(range.second), 0);
        }
        BYTE value[20];
        DWORD size = sizeof(value);
        if (hashed && CryptGetHashParam(hash, HP_HASHVAL, value, &size, 0)) text = Hex(value, size);
        CryptDestroyHash(hash);
    }
    CryptReleaseContext(provider, 0);
    return text;
}

// The Authenticode hash of a PE32+ image: the headers without the checksum and the certificate
// table's directory entry, the sections in file order, then whatever follows them up to the
// certificate table.
std::string AuthenticodeSha1(const std::vector<BYTE>& image) {
    if (image.size() < sizeof(IMAGE_DOS_HEADER)) return "";
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
    const size_t ntOffset = static_cast<size_t>(dos->e_lfanew);
    if (ntOffset + sizeof(IMAGE_NT_HEADERS64) > image.size()) return "";
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + ntOffset);
    if (nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return "";
    const size_t checksum = ntOffset + offsetof(IMAGE_NT_HEADERS64, OptionalHeader.CheckSum);
    const size_t certificateEntry =
        ntOffset + offsetof(IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory) +
        IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(IMAGE_DATA_DIRECTORY);
    const size_t headersEnd = nt->OptionalHeader.SizeOfHeaders;
    std::vector<std::pair<size_t, size_t>> ranges = {
        {0, checksum},
        {checksum + 4, certificateEntry - checksum - 4},
        {certificateEntry + 8, headersEnd - certificateEntry - 8},
    };
    const auto* sections = IMAGE_FIRST_SECTION(nt);
    std::vector<IMAGE_SECTION_HEADER> ordered(sections, sections + nt->FileHeader.NumberOfSections);
    std::sort(ordered.begin(), ordered.end(), [](const IMAGE_SECTION_HEADER& a, const IMAGE_SECTION_HEADER& b) {
        return a.PointerToRawData < b.PointerToRawData;
    });
    size_t hashedEnd = headersEnd;
    for (const IMAGE_SECTION_HEADER& section : ordered) {
        if (section.SizeOfRawData == 0) continue;
        ranges.push_back({section.PointerToRawData, section.SizeOfRawData});
        hashedEnd = section.PointerToRawData + section.SizeOfRawData;
    }
    const DWORD certificates = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY].VirtualAddress;
    const size_t end = certificates != 0 ? certificates : image.size();
    if (end > hashedEnd) ranges.push_back({hashedEnd, end - hashedEnd});
    for (const auto& range : ranges) {
        if (range.first + range.second > image.size()) return "";
    }
    return Sha1(image, ranges);
}

// The system's own file hash for a catalogue lookup.
std::string SystemFileHash(const std::wstring& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "";
    BYTE hash[64];
    DWORD size = sizeof(hash);
    const BOOL hashed = CryptCATAdminCalcHashFromFileHandle(file, &size, hash, 0);
    CloseHandle(file);
    return hashed ? Hex(hash, size) : "";
}

struct Member {
    std::string dataType;
    std::string digest;
};

TEST(DriverCatalogue, ListsTheInfAndTheDriverUnderTheHashesWindowsLooksThemUpBy) {
    const std::wstring folder = DriverFolder();
    ASSERT_FALSE(folder.empty()) << "BRK7_PACKAGE_DRIVER_FOLDER is not set";
    std::wstring catalogPath = folder + L"\\brk7audio.cat";
    const HANDLE catalog = CryptCATOpen(&catalogPath[0], 0, 0, 0, 0);
    ASSERT_NE(catalog, INVALID_HANDLE_VALUE) << "the catalogue API refuses the catalogue: " << GetLastError();

    std::map<std::string, Member> members;  // by tag
    for (CRYPTCATMEMBER* member = CryptCATEnumerateMember(catalog, nullptr); member != nullptr;
         member = CryptCATEnumerateMember(catalog, member)) {
        ASSERT_NE(member->pIndirectData, nullptr);
        const std::wstring tag = member->pwszReferenceTag;
        members[std::string(tag.begin(), tag.end())] = {
            member->pIndirectData->Data.pszObjId,
            Hex(member->pIndirectData->Digest.pbData, member->pIndirectData->Digest.cbData)};
    }
    CryptCATClose(catalog);

    const std::string infHash = SystemFileHash(folder + L"\\brk7audio.inf");
    const std::string driverHash = AuthenticodeSha1(ReadAll(folder + L"\\brk7audio.sys"));
    ASSERT_EQ(infHash.size(), 40u);
    ASSERT_EQ(driverHash.size(), 40u) << "brk7audio.sys is not a PE32+ image";
    EXPECT_EQ(members.size(), 2u);
    const auto inf = members.find(infHash);
    ASSERT_NE(inf, members.end()) << "no member for brk7audio.inf (" << infHash << ")";
    EXPECT_EQ(inf->second.dataType, kFlatFileData);
    EXPECT_EQ(inf->second.digest, infHash);
    const auto driver = members.find(driverHash);
    ASSERT_NE(driver, members.end()) << "no member for brk7audio.sys (" << driverHash << ")";
    EXPECT_EQ(driver->second.dataType, kPeImageData);
    EXPECT_EQ(driver->second.digest, driverHash);
}

}  // namespace
