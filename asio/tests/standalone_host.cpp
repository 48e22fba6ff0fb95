// A minimal ASIO host in a process of its own, as hosts find and load a driver: it looks the
// driver up by name in the machine's list of ASIO drivers, creates it through COM from the class
// id registered there, streams full duplex on every channel for a number of buffer switches and
// prints what it saw. Used by the tests of the simulator build.
//
//   brk7asio_standalone_host DRIVER-NAME SWITCHES
// Output lines: "name <driver name>", "channels <in> <out>", "switches <n>", "nonzero-input <n>".
// Exit code 0 on success, 1 when a step failed (with a line "failed <step> <result>").
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "asio_interface.h"

namespace {

using namespace brk7;

std::atomic<unsigned> g_switches{0};
std::atomic<unsigned> g_nonzeroInputs{0};
std::vector<ASIOBufferInfo> g_infos;
long g_bufferBytes = 0;
HANDLE g_enough = nullptr;
unsigned g_wanted = 0;

void OnSwitch(long half) {
    for (const ASIOBufferInfo& info : g_infos) {
        if (info.isInput == ASIOFalse) continue;
        const BYTE* data = static_cast<const BYTE*>(info.buffers[half]);
        for (long i = 0; i < g_bufferBytes; ++i) {
            if (data[i] != 0) {
                ++g_nonzeroInputs;
                break;
            }
        }
    }
    if (++g_switches == g_wanted) SetEvent(g_enough);
}

void BufferSwitch(long half, ASIOBool) { OnSwitch(half); }
ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, long half, ASIOBool) {
    OnSwitch(half);
    return time;
}
void SampleRateDidChange(ASIOSampleRate) {}
long AsioMessage(long selector, long, void*, double*) {
    return selector == kAsioSelectorSupported || selector == kAsioSupportsTimeInfo ? 1
           : selector == kAsioEngineVersion                                       ? 2
                                                                                  : 0;
}

int Fail(const char* step, long result) {
    printf("failed %s %ld\n", step, result);
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return Fail("arguments", argc);
    g_wanted = unsigned(_wtoi(argv[2]));
    g_enough = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const std::wstring key = std::wstring(L"SOFTWARE\\ASIO\\") + argv[1];
    wchar_t clsidText[64] = {};
    DWORD bytes = sizeof clsidText;
    const LSTATUS read = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"CLSID", RRF_RT_REG_SZ, nullptr, clsidText, &bytes);
    if (read != ERROR_SUCCESS) return Fail("registry", read);
    CLSID clsid{};
    if (CLSIDFromString(clsidText, &clsid) != NOERROR) return Fail("clsid", 0);
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return Fail("com", 0);
    IASIO* driver = nullptr;
    const HRESULT created =
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&driver));
    if (created != S_OK) return Fail("create", created);
    if (driver->init(GetForegroundWindow()) != ASIOTrue) {
        char message[124] = {};
        driver->getErrorMessage(message);
        printf("message %s", message);
        return Fail("init", 0);
    }
    char name[32] = {};
    driver->getDriverName(name);
    printf("name %s\n", name);
    long inputs = 0, outputs = 0;
    ASIOError result = driver->getChannels(&inputs, &outputs);
    if (result != ASE_OK) return Fail("channels", result);
    printf("channels %ld %ld\n", inputs, outputs);
    long minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    result = driver->getBufferSize(&minimum, &maximum, &preferred, &granularity);
    if (result != ASE_OK) return Fail("buffer-size", result);
    for (long channel = 0; channel < inputs; ++channel) g_infos.push_back({ASIOTrue, channel, {}});
    for (long channel = 0; channel < outputs; ++channel) g_infos.push_back({ASIOFalse, channel, {}});
    ASIOChannelInfo info{};
    info.isInput = ASIOTrue;
    result = driver->getChannelInfo(&info);
    if (result != ASE_OK) return Fail("channel-info", result);
    g_bufferBytes = preferred * (info.type == ASIOSTInt16LSB ? 2 : info.type == ASIOSTInt24LSB ? 3 : 4);
    ASIOCallbacks callbacks = {&BufferSwitch, &SampleRateDidChange, &AsioMessage, &BufferSwitchTimeInfo};
    result = driver->createBuffers(g_infos.data(), long(g_infos.size()), preferred, &callbacks);
    if (result != ASE_OK) return Fail("create-buffers", result);
    result = driver->start();
    if (result != ASE_OK) return Fail("start", result);
    const DWORD waited = WaitForSingleObject(g_enough, 60000);
    driver->stop();
    driver->disposeBuffers();
    driver->Release();
    CoUninitialize();
    printf("switches %u\n", g_switches.load());
    printf("nonzero-input %u\n", g_nonzeroInputs.load());
    return waited == WAIT_OBJECT_0 ? 0 : Fail("switches", long(g_switches.load()));
}
