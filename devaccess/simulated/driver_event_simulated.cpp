// A driver event on the simulated I/O manager. The simulated kernel signals events of the
// simulated user mode, which a Win32 wait cannot see: each driver event is a pair, an event of
// the simulated process whose handle the requests carry and a Win32 event that the program waits
// on and resets, joined by a forwarding thread. The forwarder resets the simulated event before
// it sets the Win32 one, so a signal that arrives meanwhile is never lost, only merged.
#include <windows.h>

#include <atomic>
#include <new>
#include <thread>

#include "devaccess/device_io.h"
#include "simulation_link.h"

namespace brk7::device_io {
namespace {

// How often the forwarder looks at its quit flag when nothing is signalled.
constexpr uint32_t kForwarderPollMs = 100;

}  // namespace

struct DriverEvent {
    HANDLE win32 = nullptr;
    uint64_t simulated = 0;
    std::atomic<bool> quit{false};
    std::thread forwarder;

    void Forward() {
        while (!quit.load()) {
            if (!simulated::WaitUserEvent(simulated, kForwarderPollMs)) continue;
            if (quit.load()) break;
            simulated::ResetUserEvent(simulated);
            SetEvent(win32);
        }
    }
};

void DriverEventCloser::operator()(DriverEvent* event) const noexcept {
    event->quit = true;
    simulated::SetUserEvent(event->simulated);
    event->forwarder.join();
    simulated::CloseUserEvent(event->simulated);
    CloseHandle(event->win32);
    delete event;
}

UniqueDriverEvent CreateDriverEvent() noexcept {
    DriverEvent* event = new (std::nothrow) DriverEvent;
    if (event == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    event->win32 = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    try {
        event->simulated = event->win32 != nullptr ? simulated::CreateUserEvent() : 0;
        if (event->simulated != 0) event->forwarder = std::thread([event] { event->Forward(); });
    } catch (...) {
        if (event->simulated != 0) simulated::CloseUserEvent(event->simulated);
        event->simulated = 0;
    }
    if (event->simulated == 0) {
        if (event->win32 != nullptr) CloseHandle(event->win32);
        delete event;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return UniqueDriverEvent(event);
}

HANDLE WaitHandle(const DriverEvent& event) noexcept { return event.win32; }

uint64_t DriverValue(const DriverEvent& event) noexcept { return event.simulated; }

}  // namespace brk7::device_io
