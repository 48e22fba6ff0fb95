/*
 * Registers or unregisters the driver's COM server and its entry in the machine's ASIO driver
 * list. Both entry points first build the lower-cased path of the loaded module and the braced
 * CLSID text. Registration then writes HKCR\CLSID\{clsid} and HKLM\SOFTWARE\ASIO\<asioName>;
 * unregistration deletes both trees. A class key that already names this module is left as it is,
 * while the ASIO key is always rebuilt. std::wstring allocations can throw bad_alloc, which the
 * noexcept entry points turn into kRegistrationKeyFailed.
 */
#include "self_registration.h"

#include "common/win_handles.h"

#include <objbase.h>

#include <cwchar>
#include <string>

namespace brk7 {
namespace {

// Sizes are in wchar_t and include the terminator; a longer module path is rejected rather than
// truncated.
constexpr DWORD kPathChars = 360;
constexpr DWORD kClsidChars = 100;
constexpr wchar_t kAsioListPath[] = L"SOFTWARE\\ASIO";

struct ServerStrings {
    wchar_t modulePath[kPathChars];  // lower case
    wchar_t clsid[kClsidChars];      // braced
};

int GetServerStrings(const ServerRegistration& server, ServerStrings& strings) {
    const HMODULE module = GetModuleHandleW(server.moduleName);
    if (module == nullptr) {
        return kRegistrationNoModule;
    }
    // On truncation GetModuleFileNameW returns the buffer size, so a 360-character result counts
    // as too long.
    const DWORD length = GetModuleFileNameW(module, strings.modulePath, kPathChars);
    // A truncated path would register a server that cannot be loaded.
    if (length == 0 || length >= kPathChars) {
        return kRegistrationNoModulePath;
    }
    // Lower-cased because ClassKeyNamesModule lowers the stored value too, which makes the
    // comparison case-insensitive.
    CharLowerBuffW(strings.modulePath, length);
    // StringFromGUID2 returns 0 when the buffer is too small for the braced text.
    if (StringFromGUID2(*server.clsid, strings.clsid, kClsidChars) == 0) {
        return kRegistrationNoClsidText;
    }
    return kRegistrationOk;
}

std::wstring ClassKeyPath(const ServerStrings& strings) {
    return std::wstring(L"CLSID\\") + strings.clsid;
}

std::wstring AsioKeyPath(const ServerRegistration& server) {
    return std::wstring(kAsioListPath) + L"\\" + server.asioName;
}

bool KeyExists(HKEY root, const std::wstring& path) {
    HKEY raw = nullptr;
    // Any failure to open the key, including being refused access, counts as the key not existing.
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(raw);
    return true;
}

// Removes the key with all its subkeys; true if it is gone (also when it never existed).
bool DeleteKeyTree(HKEY root, const std::wstring& path) {
    if (!KeyExists(root, path)) {
        return true;
    }
    // The key is checked again after deletion, so a tree that was only partly removed reports
    // failure.
    return RegDeleteTreeW(root, path.c_str()) == ERROR_SUCCESS && !KeyExists(root, path);
}

UniqueRegKey CreateKey(HKEY root, const std::wstring& path) {
    HKEY raw = nullptr;
    // Opens the key if it already exists and creates it, along with any missing parent keys, if it
    // does not.
    if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &raw,
                        nullptr) != ERROR_SUCCESS) {
        return nullptr;
    }
    return UniqueRegKey(raw);
}

bool SetString(HKEY key, const wchar_t* name, const wchar_t* value) {
    // The REG_SZ size is in bytes and includes the terminator: for "abc" it is (3+1)*2 = 8.
    const DWORD bytes = static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t));
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes) == ERROR_SUCCESS;
}

// True when the class key exists and already names this module as its server.
bool ClassKeyNamesModule(const std::wstring& classKey, const wchar_t* modulePath) {
    wchar_t registered[kPathChars] = {};
    // The size is in bytes. A stored value longer than the buffer makes RegGetValueW fail, so the
    // key counts as not naming this module and is rewritten.
    DWORD bytes = sizeof(registered);
    const std::wstring serverKey = classKey + L"\\InprocServer32";
    if (RegGetValueW(HKEY_CLASSES_ROOT, serverKey.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, registered, &bytes) !=
        ERROR_SUCCESS) {
        return false;
    }
    CharLowerW(registered);
    return std::wcscmp(registered, modulePath) == 0;
}

bool WriteClassKey(const ServerRegistration& server, const ServerStrings& strings) {
    const std::wstring classKey = ClassKeyPath(strings);
    if (KeyExists(HKEY_CLASSES_ROOT, classKey)) {
        if (ClassKeyNamesModule(classKey, strings.modulePath)) {
            return true;
        }
        // A class key naming some other path is removed with all its subkeys, so none of its old
        // values survive the rewrite.
        if (!DeleteKeyTree(HKEY_CLASSES_ROOT, classKey)) {
            return false;
        }
    }
    const UniqueRegKey key = CreateKey(HKEY_CLASSES_ROOT, classKey);
    const UniqueRegKey serverKey = CreateKey(HKEY_CLASSES_ROOT, classKey + L"\\InprocServer32");
    // Short-circuits, so the first failed create or write ends the call with false.
    return key && serverKey && SetString(key.get(), nullptr, server.description) &&
           SetString(serverKey.get(), nullptr, strings.modulePath) &&
           SetString(serverKey.get(), L"ThreadingModel", server.threadingModel);
}

// The driver's entry is always written afresh: whatever an older version left in it goes.
bool WriteAsioKey(const ServerRegistration& server, const ServerStrings& strings) {
    const std::wstring asioKey = AsioKeyPath(server);
    if (!DeleteKeyTree(HKEY_LOCAL_MACHINE, asioKey)) {
        return false;
    }
    const UniqueRegKey key = CreateKey(HKEY_LOCAL_MACHINE, asioKey);
    return key && SetString(key.get(), L"CLSID", strings.clsid) &&
           SetString(key.get(), L"Description", server.description);
}

}  // namespace

int RegisterServer(const ServerRegistration& server) noexcept {
    ServerStrings strings{};
    const int result = GetServerStrings(server, strings);
    if (result != kRegistrationOk) {
        return result;
    }
    try {
        // The class key is written first; if that fails, the ASIO key is left untouched.
        return WriteClassKey(server, strings) && WriteAsioKey(server, strings) ? kRegistrationOk
                                                                               : kRegistrationKeyFailed;
    } catch (const std::bad_alloc&) {
        return kRegistrationKeyFailed;
    }
}

int UnregisterServer(const ServerRegistration& server) noexcept {
    ServerStrings strings{};
    const int result = GetServerStrings(server, strings);
    if (result != kRegistrationOk) {
        return result;
    }
    try {
        // Both deletions are always attempted, even if the first fails, and the result is OK only
        // when both trees are gone.
        const bool classGone = DeleteKeyTree(HKEY_CLASSES_ROOT, ClassKeyPath(strings));
        const bool asioGone = DeleteKeyTree(HKEY_LOCAL_MACHINE, AsioKeyPath(server));
        return classGone && asioGone ? kRegistrationOk : kRegistrationKeyFailed;
    } catch (const std::bad_alloc&) {
        return kRegistrationKeyFailed;
    }
}

}  // namespace brk7
