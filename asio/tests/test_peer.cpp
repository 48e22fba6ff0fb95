// The tests' second process. Modes:
//   (no arguments)        started as the control panel: sets the event kPanelStartedEvent, ends
//   host                  takes the driver as an ASIO host does; prints "owned\n" or the driver's
//                         error message; lets go, as a host ending does, when its stdin closes
//   signal RATE INDEX ID  writes the settings as the control panel does and signals the change
//   abandon               takes the driver mutex, prints "holding\n" and ends without releasing it
#include "common/cmn_reg_util.h"
#include "common/driver_mutex.h"
#include "common/host_end_rate.h"
#include "common/mutex_lock.h"
#include "common/settings_signal.h"
#include "ownership_thread.h"
#include "test_peer_protocol.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

using namespace brk7;

// Raw bytes: the C runtime's text mode would turn "\n" into "\r\n".
void Say(const char* text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

void WaitForStdinClosed() {
    char buffer[64];
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    }
}

int RunAsControlPanel() {
    const UniqueHandle started(OpenEventW(EVENT_MODIFY_STATE, FALSE, test::kPanelStartedEvent));
    return started && SetEvent(started.get()) ? 0 : 1;
}

int RunAsHost() {
    const UniqueHandle driverMutex = CreateDriverMutex();
    if (!driverMutex) {
        return 2;
    }
    COwnershipThread ownership;
    if (const char* error = ownership.start(driverMutex.get(), DefWindowProcW, nullptr)) {
        Say(error);
        return 1;
    }
    Say(test::kPeerOwned);
    WaitForStdinClosed();
    {
        CmnRegUtil settings;
        const MutexLock lock(driverMutex.get());
        ApplyHostEndRate(settings, HostEndRule::kDriver);
    }
    ownership.stop();
    return 0;
}

int RunAsSignallingPanel(const wchar_t* rate, const wchar_t* index, const wchar_t* selected) {
    const UniqueHandle driverMutex = CreateDriverMutex();
    CmnRegUtil settings;
    {
        const MutexLock lock(driverMutex.get());
        if (settings.writeSamplingRate(std::wcstoul(rate, nullptr, 10)) != kRegOk ||
            settings.writeBufferSizeIndex(std::wcstoul(index, nullptr, 10)) != kRegOk ||
            settings.writeSelected(selected) != kRegOk) {
            return 1;
        }
    }
    signalSettingsChanged();
    return 0;
}

int RunAsAbandoningHolder() {
    const UniqueHandle driverMutex = CreateDriverMutex();
    if (!driverMutex || WaitForSingleObject(driverMutex.get(), INFINITE) != WAIT_OBJECT_0) {
        return 1;
    }
    Say(test::kPeerHolding);
    return 0;  // the process ends while it owns the mutex
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 1) {
        return RunAsControlPanel();
    }
    const std::wstring mode = argv[1];
    if (mode == L"host" && argc == 2) {
        return RunAsHost();
    }
    if (mode == L"signal" && argc == 5) {
        return RunAsSignallingPanel(argv[2], argv[3], argv[4]);
    }
    if (mode == L"abandon" && argc == 2) {
        return RunAsAbandoningHolder();
    }
    return 3;
}
