// The shared per-user settings in the real registry.
#include "common/cmn_reg_util.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace brk7 {
namespace {

// Each test deletes the whole vendor tree before and after it runs. The settings key lies under
// this key, as the volatile-parent test relies on, so every test starts with no settings at all.
constexpr wchar_t kVendorKey[] = L"SOFTWARE\\Brennic";

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { test::DeleteRegistryTree(HKEY_CURRENT_USER, kVendorKey); }
    void TearDown() override { test::DeleteRegistryTree(HKEY_CURRENT_USER, kVendorKey); }

    // Writes a value of any type and size straight to the registry, past CmnRegUtil, so tests can
    // plant wrong types or unterminated strings. The ASSERT inside a void helper only leaves the
    // helper, not the calling test.
    static void StoreRaw(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKeyPath, name, type, data, bytes), ERROR_SUCCESS);
    }

    CmnRegUtil m_settings;
};

TEST_F(SettingsTest, FirstReadCreatesTheKeyWithItsDefaults) {
    struct FirstRead {
        int id;
        int expected;
    };
    // Whichever value is read first, the key gets the same defaults; only "buffer_size_index"
    // stays absent.
    for (const FirstRead read : {FirstRead{kSettingSamplingRate, kRegOk}, FirstRead{kSettingSelected, kRegOk},
                                 FirstRead{kSettingBufferSizeIndex, kRegCannotRead}}) {
        // Each round starts from no key, so the read under test is the one that creates it.
        test::DeleteRegistryTree(HKEY_CURRENT_USER, kVendorKey);
        BYTE buffer[256] = {};
        EXPECT_EQ(m_settings.readSetting(read.id, buffer, sizeof(buffer)), read.expected) << read.id;

        DWORD rate = 0;
        DWORD bytes = sizeof(rate);
        EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, kSettingsKeyPath, L"sampling_rate", RRF_RT_REG_DWORD, nullptr,
                               &rate, &bytes),
                  ERROR_SUCCESS);
        EXPECT_EQ(rate, 44100u);
        // The 300 bytes leave room beyond the expected 256, so a longer default shows up in the
        // byte count rather than as a failed query.
        BYTE selected[300];
        DWORD type = REG_NONE;
        bytes = sizeof(selected);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegQueryValueExW(key, L"selected", nullptr, &type, selected, &bytes), ERROR_SUCCESS);
        EXPECT_EQ(RegQueryValueExW(key, L"buffer_size_index", nullptr, nullptr, nullptr, nullptr),
                  ERROR_FILE_NOT_FOUND);
        RegCloseKey(key);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(bytes, 256u) << "128 characters, all zero";
        EXPECT_EQ(std::string(reinterpret_cast<char*>(selected), 256), std::string(256, '\0'));
    }
    EXPECT_EQ(m_settings.readBufferSizeIndex(), 0u) << "absent index reads as 0 = 16 samples";
}

TEST_F(SettingsTest, ResultCodes) {
    ASSERT_EQ(m_settings.readSamplingRate(), 44100u);  // the key exists from here on
    const DWORD text = 0x00340034;                     // "44" as a string
    // Replaces the DWORD rate with a REG_SZ, so the later reads of the rate take the wrong-type
    // path.
    StoreRaw(L"sampling_rate", REG_SZ, &text, sizeof(text));

    BYTE buffer[256] = {};
    struct ReadCase {
        const char* what;
        int id;
        void* buffer;
        DWORD size;
        int expected;
    };
    // Argument checks come before any registry access. A rate needs 4 bytes, and "selected" needs
    // more than 200. An id outside the table is expected to return kRegOk, not kRegBadArgument.
    const ReadCase reads[] = {
        {"null buffer", kSettingSamplingRate, nullptr, 4, kRegBadArgument},
        {"zero size", kSettingSamplingRate, buffer, 0, kRegBadArgument},
        {"\"selected\" into 200 bytes", kSettingSelected, buffer, 200, kRegBadArgument},
        {"rate into 2 bytes", kSettingSamplingRate, buffer, 2, kRegBadArgument},
        {"id outside the table", 9, buffer, 4, kRegOk},
        {"rate stored as REG_SZ", kSettingSamplingRate, buffer, 4, kRegCannotRead},
        {"absent buffer_size_index", kSettingBufferSizeIndex, buffer, 4, kRegCannotRead},
    };
    for (const ReadCase& c : reads) {
        EXPECT_EQ(m_settings.readSetting(c.id, c.buffer, c.size), c.expected) << c.what;
    }
    // The typed reader turns the REG_SZ failure into 0, not into the 44100 default.
    EXPECT_EQ(m_settings.readSamplingRate(), 0u) << "a failed read reads as 0";

    const DWORD value = 8;
    struct WriteCase {
        const char* what;
        int id;
        const void* data;
        DWORD size;
        int expected;
    };
    const WriteCase writes[] = {
        {"negative id", -1, &value, 4, kRegBadArgument},
        {"null data", kSettingBufferSizeIndex, nullptr, 4, kRegBadArgument},
        {"zero size", kSettingBufferSizeIndex, &value, 0, kRegBadArgument},
        {"id outside the table", 9, &value, 4, kRegOk},
        {"index", kSettingBufferSizeIndex, &value, 4, kRegOk},
    };
    for (const WriteCase& c : writes) {
        EXPECT_EQ(m_settings.writeSetting(c.id, c.data, c.size), c.expected) << c.what;
    }
    // The 8 written through the "index" case reads back through the typed accessor.
    EXPECT_EQ(m_settings.readBufferSizeIndex(), 8u);

    // Only the settings key goes; its vendor parent stays, so a write could create the key but
    // must not.
    test::DeleteRegistryTree(HKEY_CURRENT_USER, kSettingsKeyPath);
    EXPECT_EQ(m_settings.writeSamplingRate(48000), kRegCannotOpen) << "writes never create the key";
    EXPECT_FALSE(test::RegistryKeyExists(HKEY_CURRENT_USER, kSettingsKeyPath));
}

// A volatile parent accepts no lasting subkey, so the missing key cannot be created.
TEST_F(SettingsTest, KeyThatCannotBeCreatedFailsTheRead) {
    HKEY raw = nullptr;
    // This creates the vendor key as volatile, so the settings key below it cannot be created.
    // TearDown deletes it again.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kVendorKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_WRITE, nullptr, &raw,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(raw);
    DWORD rate = 0;
    // The read tries to create the missing settings key under the volatile parent and reports
    // kRegCannotCreate.
    EXPECT_EQ(m_settings.readSetting(kSettingSamplingRate, &rate, sizeof(rate)), kRegCannotCreate);
}

TEST_F(SettingsTest, TypedAccessorsRoundTrip) {
    ASSERT_EQ(m_settings.readSamplingRate(), 44100u);
    const wchar_t id[] = L"USB\\VID_F00D&PID_0001&MI_00\\7&2A1B3C4D&0&0000";
    // A DSD bit rate is stored and read back unchanged; the host-end rule does not apply to plain
    // reads.
    EXPECT_EQ(m_settings.writeSamplingRate(2822400), kRegOk);
    EXPECT_EQ(m_settings.writeBufferSizeIndex(128), kRegOk);
    EXPECT_EQ(m_settings.writeSelected(id), kRegOk);

    wchar_t selected[kSelectedChars];
    m_settings.readSelected(selected);
    EXPECT_STREQ(selected, id);
    EXPECT_EQ(m_settings.readSamplingRate(), 2822400u);
    EXPECT_EQ(m_settings.readBufferSizeIndex(), 128u);
}

TEST_F(SettingsTest, SelectedWithoutTerminatorReadsTerminated) {
    ASSERT_EQ(m_settings.readSamplingRate(), 44100u);
    // The system adds a missing terminator when the character after the data is one; here it is not.
    const std::wstring full(kSelectedChars + 1, L'A');
    // Stores exactly kSelectedChars characters with no terminator. The character after the data in
    // `full` is another 'A', so the system adds no terminator.
    StoreRaw(L"selected", REG_SZ, full.data(), kSelectedChars * sizeof(wchar_t));

    wchar_t selected[kSelectedChars];
    m_settings.readSelected(selected);
    // The reader keeps kSelectedChars - 1 characters and puts the terminator in the last slot.
    EXPECT_EQ(std::wstring(selected), std::wstring(kSelectedChars - 1, L'A'));

    const DWORD number = 7;
    // A DWORD under the "selected" name is a value of the wrong type for a string read.
    StoreRaw(L"selected", REG_DWORD, &number, sizeof(number));
    m_settings.readSelected(selected);
    EXPECT_STREQ(selected, L"") << "a value of the wrong type reads as empty";
}

}  // namespace
}  // namespace brk7
