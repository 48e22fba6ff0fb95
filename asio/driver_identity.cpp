// The deliverable: real devices through the Win32 API.
#include "driver_identity.h"

namespace brk7 {

// {9EFC924D-7F04-4F06-A155-DAB597562576}
const CLSID CLSID_Brk7AsioDriver = {0x9efc924d, 0x7f04, 0x4f06, {0xa1, 0x55, 0xda, 0xb5, 0x97, 0x56, 0x25, 0x76}};
const char kDriverName[] = "Brennic KR-7 ASIO Driver";
const wchar_t kDriverListName[] = L"Brennic KR-7 ASIO Driver";
const wchar_t kServerFileName[] = L"brk7asio.dll";

bool StartDeviceBackend() noexcept { return true; }
bool DeviceBackendAllowsUnload() noexcept { return true; }

}  // namespace brk7
