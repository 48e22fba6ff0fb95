// The per-user settings shared by the ASIO driver and the control panel, under
// HKEY_CURRENT_USER\SOFTWARE\Brennic\KR-7 Driver (always the 64-bit registry view).
#pragma once

#include <windows.h>

namespace brk7 {

inline constexpr wchar_t kSettingsKeyPath[] = L"SOFTWARE\\Brennic\\KR-7 Driver";

// Value identifiers; the table in cmn_reg_util.cpp gives each its name, type and size.
enum SettingId : int {
    kSettingReserved = 0,         // the key's default value; the driver never uses it
    kSettingBufferSizeIndex = 1,  // 0: 16 samples, n in 1..128: 32 * n samples
    kSettingSamplingRate = 2,     // Hz; a DSD rate is stored as its bit rate
    kSettingSelected = 3,         // instance id of the device to use
};

inline constexpr DWORD kSelectedChars = 128;  // "selected" is 256 bytes

// Results of readSetting and writeSetting.
enum RegResult : int {
    kRegOk = 0,
    kRegBadArgument = -1,  // null buffer, zero size, size below the value's size, negative id
    kRegCannotOpen = -2,
    kRegCannotCreate = -3,  // the key was missing and could not be created with its defaults
    kRegCannotRead = -4,    // value absent, unreadable or of another type
    kRegCannotWrite = -5,
};

// Stateless. A missing key is created, with its defaults, by the first read.
class CmnRegUtil {
public:
    virtual ~CmnRegUtil() = default;

    // Writes exactly `size` bytes with the value's registry type. The key must exist.
    virtual int writeSetting(int id, const void* data, DWORD size);
    // Reads exactly the value's size; `size` must be at least that.
    int readSetting(int id, void* buffer, DWORD size);

    // The value, or 0 when it cannot be read.
    DWORD readSamplingRate();
    DWORD readBufferSizeIndex();
    // Always a terminated string; empty when it cannot be read. A stored string that fills all 128
    // characters loses its last one to the terminator.
    void readSelected(wchar_t (&selected)[kSelectedChars]);

    int writeSamplingRate(DWORD rate);
    int writeBufferSizeIndex(DWORD index);
    int writeSelected(const wchar_t* instanceId);
};

}  // namespace brk7
