// A program that streams through the private channel the way the ASIO driver does, in a
// process of its own: it acquires the device, prepares the rings with a manual-reset event,
// starts, and runs a streaming thread that waits on the event, reads each buffer from the
// capture ring (or, without capture, writes whenever a buffer fits), writes one buffer to the
// playback ring per buffer switch, moves fill and adjust only by atomic operations, and follows
// the reset flag: it asks for the driver's reset flag, stops and starts the stream again and
// aligns its position once more. It records the clock's time of every buffer switch.
//
// Its audio comes from and goes to the caller's streams. It is registered as a simulated thread,
// so it runs on the virtual clock as well as on the real one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel_requests.h"
#include "shared/asio_control.h"
#include "sim/user_process.h"
#include "user_ring.h"

namespace channeltest {

struct ClientSetup {
    ULONG bufferFrames = 64;
    bool capture = true;
    bool playback = true;
    USHORT sampleType = BRK7_SAMPLE_TYPE_INTEGER;
    bool dsd = false;
    ULONG safetyPercent = 100;
};

// Where the client's audio comes from and goes to, one buffer at a time on its streaming
// thread: `produce` fills `frames` playback frames in the ring's format, `consume` takes
// `frames` captured frames as the capture ring holds them.
struct ClientStreams {
    std::function<void(UCHAR* data, ULONG frames)> produce;
    std::function<void(const UCHAR* data, ULONG frames)> consume;
};

// What the client saw while it streamed.
struct ClientRecord {
    std::vector<LONGLONG> switchTimes;  // interrupt time of every buffer switch, 100 ns
    ULONG resetsFollowed = 0;           // reset flags seen in a ring header
    ULONG recoveries = 0;               // stop and start after a reset flag
    ULONG silentWaits = 0;              // waits of a second without a notification
    ULONG failedRequests = 0;
};

class SimulatedAsioClient {
public:
    // Opens `path` in a new process named `processName`.
    SimulatedAsioClient(const std::u16string& path, const char* processName);
    // Ends the streaming thread and closes the handle (cleanup and close) unless the process
    // already ended.
    ~SimulatedAsioClient();
    SimulatedAsioClient(const SimulatedAsioClient&) = delete;
    SimulatedAsioClient& operator=(const SimulatedAsioClient&) = delete;

    bool Opened() const { return m_file != nullptr; }
    sim::user::Process& Process() { return m_process; }
    const ClientSetup& Setup() const { return m_setup; }
    // A request from the client's process.
    Reply Control(ULONG code, const Bytes& in = {}, ULONG outLength = 0);

    NTSTATUS Acquire() { return Control(IOCTL_ASIO_ACQUIRE).status; }
    // Creates the event (unless `eventHandle` names another handle to send) and prepares.
    NTSTATUS Prepare(const ClientSetup& setup, std::optional<ULONGLONG> eventHandle = std::nullopt);
    NTSTATUS Start() { return Control(IOCTL_ASIO_START).status; }
    // Starts the streaming thread: FIFO_READY, then buffer after buffer.
    void Run(ClientStreams streams);
    // Ends the streaming thread, as the program does before it stops the stream or dies.
    void Halt();
    NTSTATUS Stop();
    // The program dies with the stream running: its threads stop, then its handles close.
    void Die();

    UserRing* CaptureRing() { return m_capture.get(); }
    UserRing* PlaybackRing() { return m_playback.get(); }
    HANDLE Event() const { return m_event; }
    ClientRecord Record();
    ULONG Switches() const { return m_switches.load(); }

private:
    void InputDrivenLoop();
    void OutputOnlyLoop();
    // Waits for the event; false when the thread is to end.
    bool WaitForNotification();
    // A reset flag in either ring: true when the stream was started again.
    bool FollowReset();
    void AlignPositions();
    // Reads capture into the staging buffer; true once it holds a whole buffer.
    bool FillInputBuffer();
    void SwitchBuffers();

    sim::user::Process m_process;
    std::unique_ptr<sim::user::File> m_file;
    HANDLE m_event = nullptr;
    ClientSetup m_setup;
    ClientStreams m_streams;
    std::unique_ptr<UserRing> m_capture;
    std::unique_ptr<UserRing> m_playback;
    std::vector<UCHAR> m_input;  // one buffer of captured frames
    ULONG m_inputFill = 0;
    std::vector<UCHAR> m_output;

    std::thread m_thread;
    std::atomic<bool> m_halting{false};
    std::atomic<bool> m_finished{false};
    std::atomic<ULONG> m_switches{0};
    std::mutex m_recordLock;  // guards m_record
    ClientRecord m_record;
};

}  // namespace channeltest
