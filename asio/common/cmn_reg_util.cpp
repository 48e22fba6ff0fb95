/*
 * Reads and writes the per-user settings, each described by one row of a table that gives its
 * registry name, type and exact byte size. readSetting opens the key, creates it with defaults
 * when it is missing, reads exactly the row's size and checks the stored type. writeSetting only
 * opens the key, so the key must already exist. The typed wrappers turn every failure into 0 or an
 * empty string, so a caller cannot tell a failed read from a stored zero.
 */
#include "cmn_reg_util.h"

#include "win_handles.h"

#include <cwchar>

namespace brk7 {
namespace {

struct SettingRow {
    SettingId id;
    const wchar_t* name;
    DWORD type;
    DWORD size;  // bytes
};

constexpr SettingRow kSettings[] = {
    {kSettingReserved, L"", REG_SZ, 128},
    {kSettingBufferSizeIndex, L"buffer_size_index", REG_DWORD, sizeof(DWORD)},
    {kSettingSamplingRate, L"sampling_rate", REG_DWORD, sizeof(DWORD)},
    {kSettingSelected, L"selected", REG_SZ, kSelectedChars * sizeof(wchar_t)},
};

constexpr DWORD kDefaultSamplingRate = 44100;

// Linear scan of the table. Null for any id without a row, for example 7 or -1.
const SettingRow* FindSetting(int id) {
    for (const SettingRow& row : kSettings) {
        if (row.id == id) {
            return &row;
        }
    }
    return nullptr;
}

// Uses the 64-bit view whatever the caller's bitness, so 32-bit and 64-bit programs share one key.
// On failure the holder is reset to null. The raw status is returned so that readSetting can tell
// a missing key (ERROR_FILE_NOT_FOUND) from other failures.
LSTATUS OpenSettingsKey(REGSAM access, UniqueRegKey& key) {
    HKEY raw = nullptr;
    const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, access | KEY_WOW64_64KEY, &raw);
    key.reset(status == ERROR_SUCCESS ? raw : nullptr);
    return status;
}

// Stores the data with the row's registry type, whatever the bytes are.
bool SetValue(HKEY key, const SettingRow& row, const void* data, DWORD size) {
    return RegSetValueExW(key, row.name, 0, row.type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
}

// Creates the missing key with "selected" empty and "sampling_rate" 44100. Fails when the key
// appeared meanwhile: then another program is creating it.
bool CreateSettingsKeyWithDefaults() {
    HKEY raw = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &raw, &disposition) != ERROR_SUCCESS) {
        return false;
    }
    // Owned from here on, so the key is closed on every return below.
    const UniqueRegKey key(raw);
    // REG_OPENED_EXISTING_KEY lands here.
    if (disposition != REG_CREATED_NEW_KEY) {
        return false;
    }
    // 128 zero characters, 256 bytes, the exact size of the "selected" row. FindSetting cannot
    // return null below, since both ids have rows. buffer_size_index is not written.
    const wchar_t emptySelected[kSelectedChars] = {};
    const DWORD rate = kDefaultSamplingRate;
    return SetValue(key.get(), *FindSetting(kSettingSelected), emptySelected, sizeof(emptySelected)) &&
           SetValue(key.get(), *FindSetting(kSettingSamplingRate), &rate, sizeof(rate));
}

}  // namespace

int CmnRegUtil::readSetting(int id, void* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) {
        return kRegBadArgument;
    }
    // An id without a row returns kRegOk and leaves the buffer untouched.
    const SettingRow* row = FindSetting(id);
    if (row == nullptr) {
        return kRegOk;
    }
    // For example, a 2-byte buffer for the 4-byte sampling rate is refused.
    if (size < row->size) {
        return kRegBadArgument;
    }
    UniqueRegKey key;
    LSTATUS status = OpenSettingsKey(KEY_QUERY_VALUE, key);
    // The key is missing. It is created, then opened again. If another program created it in
    // between, creation fails and the read fails with kRegCannotCreate.
    if (status == ERROR_FILE_NOT_FOUND) {
        if (!CreateSettingsKeyWithDefaults()) {
            return kRegCannotCreate;
        }
        status = OpenSettingsKey(KEY_QUERY_VALUE, key);
    }
    if (status != ERROR_SUCCESS) {
        return kRegCannotOpen;
    }
    DWORD type = REG_NONE;
    // Reads at most the row's size even when the buffer is larger. A longer stored value makes
    // RegQueryValueExW fail with ERROR_MORE_DATA, which is reported as kRegCannotRead.
    DWORD read = row->size;
    if (RegQueryValueExW(key.get(), row->name, nullptr, &type, static_cast<BYTE*>(buffer), &read) != ERROR_SUCCESS ||
        type != row->type) {
        return kRegCannotRead;
    }
    return kRegOk;
}

int CmnRegUtil::writeSetting(int id, const void* data, DWORD size) {
    // Only writeSetting rejects a negative id. Here `size` is not compared with the row's size.
    if (id < 0 || data == nullptr || size == 0) {
        return kRegBadArgument;
    }
    const SettingRow* row = FindSetting(id);
    if (row == nullptr) {
        return kRegOk;
    }
    UniqueRegKey key;
    if (OpenSettingsKey(KEY_SET_VALUE, key) != ERROR_SUCCESS) {
        return kRegCannotOpen;
    }
    return SetValue(key.get(), *row, data, size) ? kRegOk : kRegCannotWrite;
}

DWORD CmnRegUtil::readSamplingRate() {
    DWORD rate = 0;
    // Any failure gives 0, just as a stored 0 does.
    return readSetting(kSettingSamplingRate, &rate, sizeof(rate)) == kRegOk ? rate : 0;
}

DWORD CmnRegUtil::readBufferSizeIndex() {
    DWORD index = 0;
    return readSetting(kSettingBufferSizeIndex, &index, sizeof(index)) == kRegOk ? index : 0;
}

void CmnRegUtil::readSelected(wchar_t (&selected)[kSelectedChars]) {
    // Zeroing first terminates any stored string shorter than the buffer.
    std::wmemset(selected, 0, kSelectedChars);
    if (readSetting(kSettingSelected, selected, sizeof(selected)) != kRegOk) {
        // A failed or mistyped read can leave bytes in the buffer, so the string is cut to empty.
        selected[0] = L'\0';
    }
    selected[kSelectedChars - 1] = L'\0';
}

int CmnRegUtil::writeSamplingRate(DWORD rate) {
    return writeSetting(kSettingSamplingRate, &rate, sizeof(rate));
}

int CmnRegUtil::writeBufferSizeIndex(DWORD index) {
    return writeSetting(kSettingBufferSizeIndex, &index, sizeof(index));
}

int CmnRegUtil::writeSelected(const wchar_t* instanceId) {
    if (instanceId == nullptr) {
        return kRegBadArgument;
    }
    // Counts the terminator. For example, "abc" is written as 4 characters, 8 bytes.
    const DWORD bytes = static_cast<DWORD>((std::wcslen(instanceId) + 1) * sizeof(wchar_t));
    return writeSetting(kSettingSelected, instanceId, bytes);
}

}  // namespace brk7
