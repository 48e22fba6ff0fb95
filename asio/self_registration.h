// Self-registration: the COM class key and the entry in the machine's list of ASIO drivers.
#pragma once

#include <windows.h>

namespace brk7 {

struct ServerRegistration {
    const wchar_t* moduleName;  // file name of the loaded server module
    const CLSID* clsid;
    const wchar_t* asioName;  // subkey of SOFTWARE\ASIO
    const wchar_t* description;
    const wchar_t* threadingModel;
};

enum RegistrationResult : int {
    kRegistrationOk = 0,
    kRegistrationKeyFailed = -1,       // a key or value could not be written or removed
    kRegistrationNoModule = -101,      // the module is not loaded under its file name
    kRegistrationNoModulePath = -102,  // its path is empty or longer than we store
    kRegistrationNoClsidText = -103,
};

int RegisterServer(const ServerRegistration& server) noexcept;
int UnregisterServer(const ServerRegistration& server) noexcept;

}  // namespace brk7
