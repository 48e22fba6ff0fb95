// brk7asiocpl_sim.exe: the control panel exactly as the deliverable, but reaching devices through
// the simulated side of the device I/O seam. The process holds a simulated machine (the kernel
// driver's own code on the kernel simulation, virtual USB audio devices on a simulated bus) and
// a pipe through which the tests plug and unplug devices and read what the devices do
// (simulation_protocol.h). Every command runs under the driver mutex, so that it never overlaps
// the panel's own device calls.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/driver_mutex.h"
#include "common/mutex_lock.h"
#include "common/win_handles.h"
#include "devaccess/device_list.h"
#include "panel_app.h"
#include "simulated_machine.h"
#include "simulation_protocol.h"

namespace {

using brk7::MutexLock;
using brk7::UniqueHandle;
using devaccess_test::SimulatedMachine;

std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (const wchar_t c : text) narrow += static_cast<char>(c);
    return narrow;
}

std::u16string ToU16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string Hex(int32_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(status));
    return text;
}

class SimulationHost {
public:
    SimulationHost() : m_driverMutex(brk7::CreateDriverMutex()), m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        wchar_t devices[2048] = {};
        GetEnvironmentVariableW(brk7::panel::test::kSimulationDevicesVariable, devices, 2047);
        std::stringstream list(Narrow(devices));
        std::string entry;
        while (std::getline(list, entry, ';')) {
            std::stringstream fields(entry);
            std::string profile, serial, instanceId;
            if (fields >> profile >> serial >> instanceId) {
                m_machine.StartDriverDevice(profile.c_str(), ToU16(serial), instanceId);
            }
        }
        // Only the first instance serves the pipe; a second start hands over and ends.
        m_pipe.reset(CreateNamedPipeW(brk7::panel::test::kSimulationPipeName,
                                      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
        if (m_pipe.get() == INVALID_HANDLE_VALUE) m_pipe.release();
        if (m_pipe && m_stop) m_server = std::thread([this] { serve(); });
    }

    ~SimulationHost() {
        SetEvent(m_stop.get());
        if (m_server.joinable()) m_server.join();
    }

private:
    // One overlapped operation on the pipe, given up when the host stops. False then, or on failure.
    bool complete(BOOL started, OVERLAPPED& overlapped, DWORD* bytes) {
        if (!started && GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_PIPE_CONNECTED) return false;
        if (!started && GetLastError() == ERROR_PIPE_CONNECTED) return true;
        const HANDLE waits[] = {m_stop.get(), overlapped.hEvent};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
            CancelIo(m_pipe.get());
            DWORD ignored = 0;
            GetOverlappedResult(m_pipe.get(), &overlapped, &ignored, TRUE);
            return false;
        }
        DWORD transferred = 0;
        if (!GetOverlappedResult(m_pipe.get(), &overlapped, &transferred, FALSE)) return false;
        if (bytes != nullptr) *bytes = transferred;
        return true;
    }

    void serve() {
        const UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        for (;;) {
            OVERLAPPED overlapped{};
            overlapped.hEvent = event.get();
            if (!complete(ConnectNamedPipe(m_pipe.get(), &overlapped), overlapped, nullptr)) {
                if (WaitForSingleObject(m_stop.get(), 0) == WAIT_OBJECT_0) return;
                DisconnectNamedPipe(m_pipe.get());
                continue;
            }
            std::string pending;
            for (;;) {
                char buffer[512];
                DWORD read = 0;
                overlapped = OVERLAPPED{};
                overlapped.hEvent = event.get();
                if (!complete(ReadFile(m_pipe.get(), buffer, sizeof buffer, nullptr, &overlapped), overlapped, &read) ||
                    read == 0) {
                    break;
                }
                pending.append(buffer, read);
                size_t end;
                bool written = true;
                while (written && (end = pending.find('\n')) != std::string::npos) {
                    const std::string reply = execute(pending.substr(0, end)) + "\n";
                    pending.erase(0, end + 1);
                    overlapped = OVERLAPPED{};
                    overlapped.hEvent = event.get();
                    written = complete(WriteFile(m_pipe.get(), reply.data(), DWORD(reply.size()), nullptr, &overlapped),
                                       overlapped, nullptr);
                }
                if (!written) break;
            }
            DisconnectNamedPipe(m_pipe.get());
            if (WaitForSingleObject(m_stop.get(), 0) == WAIT_OBJECT_0) return;
        }
    }

    std::string execute(const std::string& line) {
        std::stringstream fields(line);
        std::string command;
        fields >> command;
        const MutexLock lock(m_driverMutex.get());
        if (command == "plug") {
            std::string profile, serial, instanceId;
            if (fields >> profile >> serial >> instanceId) {
                return "ok " + Hex(m_machine.StartDriverDevice(profile.c_str(), ToU16(serial), instanceId));
            }
        } else if (command == "unplug") {
            std::string instanceId;
            if (fields >> instanceId) return "ok " + Hex(m_machine.RemoveDriverDevice(instanceId));
        } else if (command == "rate") {
            std::string instanceId;
            if (fields >> instanceId) return std::to_string(m_machine.DeviceClockRate(instanceId));
        } else if (command == "format") {
            brk7::CDeviceList devices;
            devices.enumerate();
            return std::to_string(devices.size() > 0 ? devices.at(0)->getWaveFormat() : 0);
        }
        return "error";
    }

    UniqueHandle m_driverMutex;
    UniqueHandle m_stop;
    SimulatedMachine m_machine;  // before the pipe server, which uses it, and after it when ending
    UniqueHandle m_pipe;
    std::thread m_server;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    int result;
    {
        SimulationHost simulation;
        result = brk7::panel::RunControlPanel(instance, GetCommandLineW());
    }
    return result;
}
