// CDeviceChannel: the ASIO driver's exclusive connection to one device's private control channel.
// It opens the channel for overlapped I/O, acquires the device, learns its formats, rates and
// channel counts, prepares and starts streaming, and moves audio between its staging buffers and
// the two rings the kernel driver maps into this process.
//
// Lock order: CDeviceGroup::m_groupLock -> m_requestLock. Requests of one channel share one
// OVERLAPPED, so every request takes m_requestLock; the ring operations (waitSlot, writeSlot)
// take no lock: the group serialises them, and the kernel's side of the ring header is only
// touched by atomic operations.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "devaccess/device_io.h"
#include "shared/asio_control.h"

namespace brk7 {

struct DeviceModel;

// One staging buffer: a whole device buffer of interleaved frames of one direction.
struct StagingBuffer {
    std::vector<BYTE> data;  // rounded up to whole 32-bit words, the length below is what counts
    ULONG length = 0;        // bytes
    ULONG fill = 0;          // bytes already taken from the capture ring
};

// kStreamRestarted: a ring's reset flag, the kernel's word that it restarted or broke the stream
// (a lost transfer). It comes before the kernel's own reset flag, which its streaming thread sets
// once it has restarted the stream, so it is told apart from a failed wait.
enum WaitResult : int { kSlotReady = 0, kWaitStopped = 1, kWaitFailed = 2, kStreamRestarted = 3 };

class CDeviceChannel {
public:
    static constexpr size_t kInstanceIdCharacters = 260;
    static constexpr size_t kDescriptionCharacters = 128;
    static constexpr size_t kChannelNameBytes = 32;  // with the terminator

    CDeviceChannel() noexcept;
    ~CDeviceChannel();
    CDeviceChannel(const CDeviceChannel&) = delete;
    CDeviceChannel& operator=(const CDeviceChannel&) = delete;

    bool open(const WCHAR* controlPath, const WCHAR* instanceId, const WCHAR* description) noexcept;
    void close() noexcept;

    bool acquire() noexcept { return command(IOCTL_ASIO_ACQUIRE); }
    // The device's rate, rate range, formats, DSD support and capture packets; the channel counts
    // and bits for the current rate.
    bool loadInfo() noexcept;
    bool setRate(ULONG rate) noexcept;
    bool prepare(ULONG count, ULONG frames, ULONG bytesPerSample, bool hasInputs, bool hasOutputs,
                 ULONG safetyPercent, bool isDsd, USHORT formatCode) noexcept;
    bool unprepare() noexcept;
    bool start() noexcept { return command(IOCTL_ASIO_START); }
    bool stop() noexcept { return command(IOCTL_ASIO_STOP); }
    bool fifoReady() noexcept { return command(IOCTL_ASIO_FIFO_READY); }
    bool ping() noexcept { return command(IOCTL_ASIO_NOP); }
    bool readResetFlag(ULONG* flag) noexcept { return readValue(IOCTL_ASIO_GET_RESET_FLAG, flag); }
    bool readPosition(ULONG* position) noexcept { return readValue(IOCTL_ASIO_GET_POSITION, position); }
    bool setClientPosition(ULONG position) noexcept;
    bool cancel() noexcept;
    bool powerState(bool* on) noexcept;

    // Every staging buffer to silence (0x96 in DSD mode).
    void silence() noexcept;
    // The input slot is to be filled from its start; false for a slot that does not exist.
    bool queueInput(ULONG slot) noexcept;
    // Returns when the slot can be used: the input slot holds a whole buffer from the capture
    // ring, or the output ring has room for one buffer.
    WaitResult waitSlot(ULONG slot, HANDLE stopEvent) noexcept;
    // Hands the output slot to the playback ring without blocking: what does not fit is owed.
    bool writeSlot(ULONG slot) noexcept;

    // Input and output latency in frames for buffers of `frames` frames.
    bool latencies(ULONG frames, ULONG* input, ULONG* output) const noexcept;
    // The name of a channel of this device, numbered from `numberOffset` + 1 in generated names.
    bool channelName(bool input, ULONG localChannel, ULONG numberOffset, char* text) const noexcept;

    BYTE* inputBuffer(ULONG slot) noexcept;
    BYTE* outputBuffer(ULONG slot) noexcept;

    ULONG currentRate() const noexcept { return m_currentRate; }
    ULONG inputChannels() const noexcept { return m_inputChannels; }
    ULONG outputChannels() const noexcept { return m_outputChannels; }
    ULONG bitsPerSample() const noexcept { return m_bitsPerSample; }
    bool isFloat() const noexcept { return m_isFloat; }
    ULONG lowestRate() const noexcept { return m_rateRange[0]; }
    ULONG highestRate() const noexcept { return m_rateRange[1]; }
    ULONG dsdSupported() const noexcept { return m_dsdSupported; }
    const std::vector<ASIO_FORMAT_RECORD>& formats() const noexcept { return m_formats; }

private:
    // One DeviceIoControl, completed before it returns: a request the kernel pends counts as
    // failed (the kernel completes every request of this channel at once).
    bool request(DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes,
                 DWORD* bytesReturned = nullptr) noexcept;
    bool command(DWORD code) noexcept { return request(code, nullptr, 0, nullptr, 0); }
    // A request without input answered with exactly 4 bytes.
    bool readValue(DWORD code, ULONG* value) noexcept;
    bool queryFormats() noexcept;
    bool queryFormatsOfType(USHORT sampleType) noexcept;
    void deriveForRate() noexcept;
    bool makeStagingBuffers(std::vector<StagingBuffer>& buffers, ULONG count, ULONG bytes) noexcept;
    void freeStagingBuffers() noexcept;
    SharedFifoHeader* waitRing() const noexcept { return m_waitsOnInput ? m_inputFifo : m_outputFifo; }
    // Moves capture into the input slot; true once it holds a whole buffer.
    bool drainCapture(StagingBuffer& buffer) noexcept;

    CRITICAL_SECTION m_requestLock;
    device_io::UniqueDeviceFile m_file;
    device_io::UniqueDriverEvent m_fifoEvent;
    OVERLAPPED m_overlapped{};
    WCHAR m_instanceId[kInstanceIdCharacters] = {};
    WCHAR m_description[kDescriptionCharacters] = {};
    ULONG m_currentRate = 44100;
    ULONG m_inputChannels = 0;
    ULONG m_outputChannels = 0;
    ULONG m_bitsPerSample = 32;
    bool m_isDsd = false;
    bool m_isFloat = false;
    bool m_waitsOnInput = false;
    std::vector<StagingBuffer> m_inputBuffers;
    std::vector<StagingBuffer> m_outputBuffers;
    SharedFifoHeader* m_inputFifo = nullptr;
    SharedFifoHeader* m_outputFifo = nullptr;
    const DeviceModel* m_model = nullptr;
    ULONG m_rateRange[2] = {};
    std::vector<ASIO_FORMAT_RECORD> m_formats;
    ULONG m_dsdSupported = 0;
    ULONG m_capturePackets = 0;  // per transfer; the latency counts each as a millisecond
};

}  // namespace brk7
