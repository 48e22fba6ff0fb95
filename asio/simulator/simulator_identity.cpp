// The simulator build: the kernel driver on the kernel simulation in the host's own process, with
// one virtual device of the catalogue under it, reached through the simulated side of the device
// I/O seam. Its inputs carry the device's test signal; what a host plays, the device plays.
#include "driver_identity.h"

#include <mutex>
#include <new>

#include "simulated_machine.h"

namespace brk7 {

// {3C0F8B5E-6A1D-4E2B-9F47-8D21C6A5B9E3}
const CLSID CLSID_Brk7AsioDriver = {0x3c0f8b5e, 0x6a1d, 0x4e2b, {0x9f, 0x47, 0x8d, 0x21, 0xc6, 0xa5, 0xb9, 0xe3}};
const char kDriverName[] = "KR-7 Simulator";
const wchar_t kDriverListName[] = L"KR-7 Simulator";
const wchar_t kServerFileName[] = L"brk7asio-sim.dll";

namespace {

// A duplex interface: capture and playback on one clock.
constexpr char kProfile[] = "hs-implicit-data-2.0";
constexpr char kInstanceId[] = "USB\\VID_7A3C&PID_0B11&MI_00\\SIM&0&0000";

std::once_flag g_started;
bool g_running = false;

}  // namespace

bool StartDeviceBackend() noexcept {
    std::call_once(g_started, [] {
        // Lives until the process ends: the simulated kernel's threads run as long as a host
        // might use the device, and the DLL never unloads (below).
        auto* machine = new (std::nothrow) devaccess_test::SimulatedMachine;
        g_running = machine != nullptr && machine->StartDriverDevice(kProfile, u"SIM-0001", kInstanceId) == 0;
    });
    return g_running;
}

bool DeviceBackendAllowsUnload() noexcept { return false; }

}  // namespace brk7
