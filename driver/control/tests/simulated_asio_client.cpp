/*
 * A test client that drives the private channel from its own simulated process, as the ASIO driver
 * would. Prepare sends the setup and the event handle, then maps the rings the kernel returns. Run
 * sizes one buffer of staging per ring and starts a streaming thread. That thread waits on the
 * event, follows reset flags and switches buffers between the rings and the caller's streams.
 * Halt, Stop and Die end that thread before anything else, and the destructor closes handles only
 * while the process still lives.
 */
#include "simulated_asio_client.h"

#include <chrono>

#include "sim/clock.h"
#include "sim/user_event.h"

namespace channeltest {
namespace {

using namespace std::chrono_literals;

// A second of the clock without a notification is a stalled stream, not a slow machine: the
// clock stands still while anything runs.
constexpr auto kSilence = 1s;
// Buffers written ahead before the output-only stream begins.
constexpr ULONG kPrimedBuffers = 2;

}  // namespace

SimulatedAsioClient::SimulatedAsioClient(const std::u16string& path, const char* processName) : m_process(processName) {
    sim::user::ProcessScope scope(m_process);
    std::unique_ptr<sim::user::File> file;
    // On failure m_file stays null, so Opened() reports false; Control would then dereference
    // null.
    if (NT_SUCCESS(sim::user::OpenFile(path, &file))) m_file = std::move(file);
}

SimulatedAsioClient::~SimulatedAsioClient() {
    Halt();
    // After Die the process is gone, so its handles are not closed a second time from a dead
    // process.
    if (m_process.Terminated()) return;
    sim::user::ProcessScope scope(m_process);
    sim::user::CloseFile(std::move(m_file));
    if (m_event != nullptr) sim::user::CloseHandle(m_event);
}

Reply SimulatedAsioClient::Control(ULONG code, const Bytes& in, ULONG outLength) {
    sim::user::ProcessScope scope(m_process);
    return ControlRequest(*m_file, code, in, outLength);
}

NTSTATUS SimulatedAsioClient::Prepare(const ClientSetup& setup, std::optional<ULONGLONG> eventHandle) {
    m_setup = setup;
    ULONGLONG handle = 0;
    if (eventHandle) {
        handle = *eventHandle;
    } else {
        sim::user::ProcessScope scope(m_process);
        // The event is created only once and reused across repeated Prepare calls.
        if (m_event == nullptr) m_event = sim::user::CreateEvent(true, true);
        handle = ULONG_PTR(m_event);
    }
    ASIO_PREPARE_REQUEST request = {setup.bufferFrames, setup.capture ? 1u : 0u, setup.playback ? 1u : 0u,
                                    setup.safetyPercent, USHORT(setup.dsd ? 1 : 0), setup.sampleType, handle};
    Bytes in(sizeof request);
    memcpy(in.data(), &request, sizeof request);
    const Reply reply = Control(IOCTL_ASIO_PREPARE, in, sizeof(ASIO_PREPARE_REPLY));
    // On failure the rings from any earlier Prepare are kept untouched.
    if (!NT_SUCCESS(reply.status)) return reply.status;
    ASIO_PREPARE_REPLY rings;
    memcpy(&rings, reply.bytes.data(), sizeof rings);
    // A zero address means the kernel gave no ring for that direction, and any earlier ring is
    // dropped.
    m_capture = rings.captureFifo != 0 ? std::make_unique<UserRing>(reinterpret_cast<void*>(rings.captureFifo)) : nullptr;
    m_playback =
        rings.playbackFifo != 0 ? std::make_unique<UserRing>(reinterpret_cast<void*>(rings.playbackFifo)) : nullptr;
    return reply.status;
}

void SimulatedAsioClient::Run(ClientStreams streams) {
    m_streams = std::move(streams);
    // One buffer's worth of bytes, e.g. 64 frames of 8-byte frames gives 512 bytes; a missing ring
    // gives an empty buffer.
    m_input.assign(m_capture != nullptr ? size_t(m_setup.bufferFrames) * m_capture->Header().bytesPerFrame : 0, 0);
    m_inputFill = 0;
    m_output.assign(m_playback != nullptr ? size_t(m_setup.bufferFrames) * m_playback->Header().bytesPerFrame : 0, 0);
    m_halting = false;
    m_finished = false;
    m_thread = sim::clock::StartSimulatedThread("ASIO client streaming thread", [this] {
        sim::user::ProcessScope scope(m_process);
        if (m_capture != nullptr) {
            InputDrivenLoop();
        } else {
            OutputOnlyLoop();
        }
        m_finished = true;
    });
}

void SimulatedAsioClient::Halt() {
    if (!m_thread.joinable()) return;
    // The flag is set before the event, so the thread that wakes sees it and leaves its loop.
    m_halting = true;
    {
        sim::user::ProcessScope scope(m_process);
        sim::user::SetEvent(m_event);
    }
    // The thread may be inside a request that waits for the clock (a start while it recovers):
    // this thread waits in a simulation wait until it is done, then joins it.
    sim::clock::RunUntil([this] { return m_finished.load(); }, 10s);
    m_thread.join();
}

NTSTATUS SimulatedAsioClient::Stop() {
    Halt();
    return Control(IOCTL_ASIO_STOP).status;
}

// The rings are released before the process ends, since their addresses belong to it.
void SimulatedAsioClient::Die() {
    Halt();
    m_capture.reset();
    m_playback.reset();
    m_process.Terminate();
}

ClientRecord SimulatedAsioClient::Record() {
    std::lock_guard<std::mutex> guard(m_recordLock);
    return m_record;
}

bool SimulatedAsioClient::WaitForNotification() {
    while (!m_halting) {
        const NTSTATUS status = sim::user::WaitForSingleObject(m_event, kSilence);
        // A signal that came from Halt must end the loop, so success still returns false while
        // halting.
        if (status == STATUS_SUCCESS) return !m_halting;
        // Any status other than success is counted as a second of silence, and the wait is tried
        // again.
        std::lock_guard<std::mutex> guard(m_recordLock);
        ++m_record.silentWaits;
    }
    return false;
}

// As the ASIO driver recovers: the kernel confirms that it restarted the stream, and the
// client stops, starts and readies it again.
bool SimulatedAsioClient::FollowReset() {
    ULONG flags = 0;
    // Both flags are taken before testing, so one reset clears the flags in both rings.
    if (m_capture != nullptr) flags |= m_capture->TakeResetFlag();
    if (m_playback != nullptr) flags |= m_playback->TakeResetFlag();
    if (flags == 0) return false;
    const bool confirmed = NT_SUCCESS(ControlRequest(*m_file, IOCTL_ASIO_GET_RESET_FLAG, {}, 4).status);
    const bool restarted = ControlRequest(*m_file, IOCTL_ASIO_STOP).status == STATUS_SUCCESS &&
                           ControlRequest(*m_file, IOCTL_ASIO_START).status == STATUS_SUCCESS &&
                           ControlRequest(*m_file, IOCTL_ASIO_FIFO_READY).status == STATUS_SUCCESS;
    // Partly gathered capture is from before the restart and is discarded.
    m_inputFill = 0;
    std::lock_guard<std::mutex> guard(m_recordLock);
    ++m_record.resetsFollowed;
    ++m_record.recoveries;
    // Any number of failed requests counts as a single failure, and the reset still counts as
    // followed.
    if (!confirmed || !restarted) ++m_record.failedRequests;
    return true;
}

void SimulatedAsioClient::AlignPositions() {
    const Reply position = ControlRequest(*m_file, IOCTL_ASIO_GET_POSITION, {}, 4);
    // The first four bytes of the position reply are sent back as the client position, even when
    // the first request failed.
    const Reply aligned = ControlRequest(*m_file, IOCTL_ASIO_SET_CLIENT_POSITION, Value(ValueAt(position.bytes, 0)));
    if (!NT_SUCCESS(position.status) || !NT_SUCCESS(aligned.status)) {
        std::lock_guard<std::mutex> guard(m_recordLock);
        ++m_record.failedRequests;
    }
}

void SimulatedAsioClient::InputDrivenLoop() {
    if (ControlRequest(*m_file, IOCTL_ASIO_FIFO_READY).status != STATUS_SUCCESS) return;
    bool aligned = false;
    while (!m_halting) {
        // The thread waits only once the capture ring is empty, so queued data is drained without
        // waits.
        if (m_capture->Fill() == 0 && !WaitForNotification()) break;
        if (FollowReset()) {
            aligned = false;
            continue;
        }
        if (!FillInputBuffer()) continue;
        // Positions are aligned once after each start or reset, just before the first buffer
        // switch.
        if (!aligned) {
            AlignPositions();
            aligned = true;
        }
        SwitchBuffers();
    }
}

// Writes a buffer whenever one fits; the kernel signals each time it took data.
void SimulatedAsioClient::OutputOnlyLoop() {
    // Two buffers are queued before FIFO_READY so the kernel has data from its first period.
    for (ULONG i = 0; i < kPrimedBuffers; ++i) SwitchBuffers();
    if (ControlRequest(*m_file, IOCTL_ASIO_FIFO_READY).status != STATUS_SUCCESS) return;
    while (WaitForNotification()) {
        if (FollowReset()) continue;
        // The event is reset before writing, so a signal the kernel raises during the writes is
        // not lost.
        sim::user::ResetEvent(m_event);
        while (m_playback->Size() - m_playback->Fill() >= m_output.size()) SwitchBuffers();
    }
}

bool SimulatedAsioClient::FillInputBuffer() {
    m_inputFill += m_capture->Read(m_input.data() + m_inputFill, ULONG(m_input.size()) - m_inputFill);
    // With the ring empty the event is reset, so the next wait blocks until the kernel adds data.
    if (m_capture->Fill() == 0) sim::user::ResetEvent(m_event);
    if (m_inputFill < m_input.size()) return false;
    m_inputFill = 0;
    return true;
}

void SimulatedAsioClient::SwitchBuffers() {
    {
        std::lock_guard<std::mutex> guard(m_recordLock);
        m_record.switchTimes.push_back(sim::clock::Now());
    }
    // The staging buffer holds a whole buffer here, because the input loop switches only after
    // FillInputBuffer returns true.
    if (m_capture != nullptr && m_streams.consume) m_streams.consume(m_input.data(), m_setup.bufferFrames);
    if (m_playback != nullptr) {
        if (m_streams.produce) m_streams.produce(m_output.data(), m_setup.bufferFrames);
        // Write may store fewer bytes than the buffer and owe the rest through the ring's adjust.
        m_playback->Write(m_output.data(), ULONG(m_output.size()));
    }
    // The counter is atomic, so Switches() can be read without the record lock.
    ++m_switches;
}

}  // namespace channeltest
