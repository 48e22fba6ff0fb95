/*
 * Drives the device through one overlapped handle. open and loadInfo read the current rate, the
 * supported formats and the channel counts. prepare sizes one staging buffer per slot from those
 * counts and receives two rings shared with the kernel. waitSlot, drainCapture and writeSlot then
 * move bytes between staging buffers and rings, using each ring header's fill, offsets, adjust and
 * resetFlag. fill, adjust and resetFlag are changed atomically because the other side updates them
 * too. loadInfo must come before prepare, since the buffers take their sizes from the channel
 * counts it derives.
 */
#include "device_channel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "device_model.h"
#include "driver_identity.h"

namespace brk7 {
namespace {

constexpr BYTE kPcmSilence = 0;
constexpr BYTE kDsdSilence = 0x96;

// Every rate the format query asks about, in the order of the request's records.
constexpr ULONG kQueriedRates[] = {32000,  44100,  48000,  88200,  96000,   176400,  192000,
                                   352800, 384000, 705600, 768000, 1411200, 1536000};
// 13 rates. 286 / 13 means each record is 22 bytes.
constexpr size_t kQueriedRateCount = sizeof kQueriedRates / sizeof kQueriedRates[0];
constexpr DWORD kFormatQueryBytes = DWORD(kQueriedRateCount * sizeof(ASIO_FORMAT_RECORD));
static_assert(kFormatQueryBytes == 286);

constexpr ULONG kDefaultRate = 44100;

// Sequentially consistent wrappers over the GCC atomic builtins, used on the shared ring fields.
template <typename T>
T AtomicLoad(T* field) {
    return __atomic_load_n(field, __ATOMIC_SEQ_CST);
}
template <typename T, typename V>
T AtomicExchange(T* field, V value) {
    return __atomic_exchange_n(field, T(value), __ATOMIC_SEQ_CST);
}
template <typename T, typename V>
void AtomicAdd(T* field, V value) {
    __atomic_add_fetch(field, T(value), __ATOMIC_SEQ_CST);
}
template <typename T, typename V>
T AtomicSubtract(T* field, V value) {
    return __atomic_sub_fetch(field, T(value), __ATOMIC_SEQ_CST);
}

// The ring's bytes follow its header directly.
BYTE* RingData(SharedFifoHeader* ring) { return reinterpret_cast<BYTE*>(ring + 1); }

// Copies at most capacity - 1 characters and always terminates, so capacity must be at least 1. A
// null source gives an empty string.
void CopyWide(WCHAR* destination, size_t capacity, const WCHAR* source) {
    const size_t length = source != nullptr ? wcsnlen(source, capacity - 1) : 0;
    if (length != 0) memcpy(destination, source, length * sizeof(WCHAR));
    destination[length] = 0;
}

}  // namespace

CDeviceChannel::CDeviceChannel() noexcept { InitializeCriticalSection(&m_requestLock); }

// Closing first releases the handle, events and buffers before the lock they may still use goes
// away.
CDeviceChannel::~CDeviceChannel() {
    close();
    DeleteCriticalSection(&m_requestLock);
}

bool CDeviceChannel::open(const WCHAR* controlPath, const WCHAR* instanceId, const WCHAR* description) noexcept {
    // Closing first lets a channel be reopened on another device.
    close();
    m_file = device_io::OpenDevice(controlPath, device_io::IoMode::kOverlapped);
    if (!m_file) return false;
    m_fifoEvent = device_io::CreateDriverEvent();
    m_overlapped = OVERLAPPED{};
    // Manual reset and initially signalled. It is the event of the one OVERLAPPED shared by every
    // request.
    m_overlapped.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (!m_fifoEvent || m_overlapped.hEvent == nullptr) {
        // close releases whatever of the two succeeded.
        close();
        return false;
    }
    CopyWide(m_instanceId, kInstanceIdCharacters, instanceId);
    CopyWide(m_description, kDescriptionCharacters, description);
    return true;
}

void CDeviceChannel::close() noexcept {
    // Clearing the strings and channel counts makes a closed channel look like it has no device.
    m_instanceId[0] = 0;
    m_description[0] = 0;
    if (m_overlapped.hEvent != nullptr) CloseHandle(m_overlapped.hEvent);
    m_overlapped = OVERLAPPED{};
    // The handle goes before the event: its cleanup ends the kernel's use of the rings and of
    // the event it referenced.
    m_file.reset();
    m_fifoEvent.reset();
    freeStagingBuffers();
    m_inputChannels = 0;
    m_outputChannels = 0;
}

bool CDeviceChannel::request(DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes,
                             DWORD* bytesReturned) noexcept {
    if (!m_file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Every call here reuses m_overlapped, so the lock stops two threads from driving it at the
    // same time.
    EnterCriticalSection(&m_requestLock);
    DWORD returned = 0;
    bool done = device_io::StartControl(*m_file, code, in, inBytes, out, outBytes, &m_overlapped);
    if (done) done = device_io::ControlResult(*m_file, &m_overlapped, &returned, true);
    LeaveCriticalSection(&m_requestLock);
    // Written even on failure, as the count seen so far, 0 when the request never started.
    if (bytesReturned != nullptr) *bytesReturned = returned;
    return done;
}

bool CDeviceChannel::readValue(DWORD code, ULONG* value) noexcept {
    ULONG answer = 0;
    DWORD returned = 0;
    // A reply of any other length than one ULONG counts as a failure.
    if (!request(code, nullptr, 0, &answer, sizeof answer, &returned) || returned != sizeof answer) return false;
    *value = answer;
    return true;
}

bool CDeviceChannel::setClientPosition(ULONG position) noexcept {
    return request(IOCTL_ASIO_SET_CLIENT_POSITION, &position, sizeof position, nullptr, 0);
}

// Both pass straight to device_io and are false with no open device.
bool CDeviceChannel::cancel() noexcept { return m_file && device_io::CancelRequests(*m_file); }

bool CDeviceChannel::powerState(bool* on) noexcept { return m_file && device_io::GetPowerState(*m_file, on); }

bool CDeviceChannel::loadInfo() noexcept {
    // The model is looked up first, because queryFormatsOfType filters rates against it.
    m_model = FindDeviceModel(m_instanceId);
    ULONG rate = 0;
    if (!readValue(IOCTL_ASIO_GET_SAMPLE_RATE, &rate)) return false;
    // A device that reports rate 0 is treated as running at 44100.
    m_currentRate = rate != 0 ? rate : kDefaultRate;
    DWORD returned = 0;
    ULONG range[2] = {};
    if (!request(IOCTL_ASIO_GET_RATE_RANGE, nullptr, 0, range, sizeof range, &returned) || returned != sizeof range)
        return false;
    // This range is replaced by the one queryFormats derives from the kept formats.
    m_rateRange[0] = range[0];
    m_rateRange[1] = range[1];
    if (!queryFormats()) return false;
    if (!readValue(IOCTL_ASIO_GET_DSD_SUPPORT, &m_dsdSupported)) {
        // Cleared so a failed read cannot leave a stale DSD flag.
        m_dsdSupported = 0;
        return false;
    }
    if (!readValue(IOCTL_ASIO_GET_CAPTURE_PACKETS, &m_capturePackets)) return false;
    // Only once the rate and formats are known can the channel counts be derived.
    deriveForRate();
    return true;
}

// Float first: a device that offers float samples at any rate streams float.
bool CDeviceChannel::queryFormats() noexcept {
    // m_isFloat tells which sample type the kept formats describe.
    if (queryFormatsOfType(BRK7_SAMPLE_TYPE_FLOAT)) {
        m_isFloat = true;
        return true;
    }
    m_isFloat = false;
    return queryFormatsOfType(BRK7_SAMPLE_TYPE_INTEGER);
}

bool CDeviceChannel::queryFormatsOfType(USHORT sampleType) noexcept {
    // Each record carries its rate and sample type. The device fills the channel and bit fields in
    // the same buffer.
    ASIO_FORMAT_RECORD records[kQueriedRateCount] = {};
    for (size_t i = 0; i < kQueriedRateCount; ++i) {
        records[i].sampleType = sampleType;
        records[i].sampleRate = kQueriedRates[i];
    }
    DWORD returned = 0;
    if (!request(IOCTL_ASIO_QUERY_FORMATS, records, kFormatQueryBytes, records, kFormatQueryBytes, &returned) ||
        returned != kFormatQueryBytes)
        return false;
    std::vector<ASIO_FORMAT_RECORD> kept;
    ULONG lowest = 0;
    ULONG highest = 0;
    for (const ASIO_FORMAT_RECORD& record : records) {
        const bool playback = record.playbackChannels != 0 && record.playbackBits != 0;
        const bool capture = record.captureChannels != 0 && record.captureBits != 0;
        // A rate counts only if some direction has both channels and bits.
        if (!playback && !capture) continue;
        // With a known model, only rates in its latency table are kept, so latencies() can find a
        // row for each.
        if (m_model != nullptr && FindLatencyRow(*m_model, record.sampleRate) == nullptr) continue;
        try {
            kept.push_back(record);
        } catch (...) {
            return false;
        }
        // 0 marks "no rate yet". For example, keeping 44100 and 96000 gives the range [44100,
        // 96000].
        lowest = lowest == 0 ? record.sampleRate : std::min<ULONG>(lowest, record.sampleRate);
        highest = std::max<ULONG>(highest, record.sampleRate);
    }
    if (kept.empty()) return false;
    m_formats.swap(kept);
    m_rateRange[0] = lowest;
    m_rateRange[1] = highest;
    return true;
}

void CDeviceChannel::deriveForRate() noexcept {
    const auto found = std::find_if(m_formats.begin(), m_formats.end(), [this](const ASIO_FORMAT_RECORD& record) {
        return record.sampleRate == m_currentRate;
    });
    // A rate outside the kept formats leaves no channels. m_bitsPerSample keeps its previous
    // value.
    if (found == m_formats.end()) {
        m_inputChannels = 0;
        m_outputChannels = 0;
        return;
    }
    // Only the low 16 bits of each field are used.
    m_inputChannels = found->captureChannels & 0xFFFF;
    m_outputChannels = found->playbackChannels & 0xFFFF;
    const ULONG inputBits = found->captureBits & 0xFFFF;
    const ULONG outputBits = found->playbackBits & 0xFFFF;
    if (m_inputChannels != 0 && m_outputChannels != 0) {
        // Both directions share one sample width. For example, 24-bit capture and 32-bit playback
        // give 24.
        m_bitsPerSample = std::min(inputBits, outputBits);
    } else if (m_inputChannels != 0) {
        m_bitsPerSample = inputBits;
    } else if (m_outputChannels != 0) {
        m_bitsPerSample = outputBits;
    }
}

bool CDeviceChannel::setRate(ULONG rate) noexcept {
    // The cached rate changes only after the device accepts the new one.
    if (!request(IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof rate, nullptr, 0)) return false;
    m_currentRate = rate;
    deriveForRate();
    return true;
}

bool CDeviceChannel::makeStagingBuffers(std::vector<StagingBuffer>& buffers, ULONG count, ULONG bytes) noexcept {
    try {
        buffers.resize(count);
        for (StagingBuffer& buffer : buffers) {
            // Storage is rounded up to whole 4-byte words while length stays exact. For example, 6
            // bytes get 8 of storage and a length of 6.
            buffer.data.assign((size_t(bytes) + 3) / 4 * 4, 0);
            buffer.length = bytes;
            buffer.fill = 0;
        }
        return true;
    } catch (...) {
        return false;
    }
}

void CDeviceChannel::freeStagingBuffers() noexcept {
    // Swapping with empty vectors frees their memory, which clear() would keep.
    std::vector<StagingBuffer>().swap(m_inputBuffers);
    std::vector<StagingBuffer>().swap(m_outputBuffers);
    // The ring pointers lose meaning together with the buffers, so both go at once.
    m_inputFifo = nullptr;
    m_outputFifo = nullptr;
}

bool CDeviceChannel::prepare(ULONG count, ULONG frames, ULONG bytesPerSample, bool hasInputs, bool hasOutputs,
                             ULONG safetyPercent, bool isDsd, USHORT formatCode) noexcept {
    m_isDsd = isDsd;
    // Chooses the ring that waitSlot waits on: capture when inputs are in use, else playback.
    m_waitsOnInput = hasInputs;
    // For example, 256 frames of 4-byte samples on 2 channels make 2048-byte buffers. A direction
    // with no channels gets none.
    const ULONG frameBytes = frames * bytesPerSample;
    if ((m_inputChannels != 0 && !makeStagingBuffers(m_inputBuffers, count, frameBytes * m_inputChannels)) ||
        (m_outputChannels != 0 && !makeStagingBuffers(m_outputBuffers, count, frameBytes * m_outputChannels))) {
        freeStagingBuffers();
        return false;
    }
    // Buffers start as silence for the chosen format.
    silence();
    ASIO_PREPARE_REQUEST prepareRequest = {frames,
                                           hasInputs ? 1u : 0u,
                                           hasOutputs ? 1u : 0u,
                                           safetyPercent,
                                           USHORT(isDsd ? 1 : 0),
                                           formatCode,
                                           device_io::DriverValue(*m_fifoEvent)};
    // The request and its reply share one buffer of the larger size.
    BYTE exchange[sizeof(ASIO_PREPARE_REQUEST) > sizeof(ASIO_PREPARE_REPLY) ? sizeof(ASIO_PREPARE_REQUEST)
                                                                              : sizeof(ASIO_PREPARE_REPLY)] = {};
    memcpy(exchange, &prepareRequest, sizeof prepareRequest);
    DWORD returned = 0;
    if (!request(IOCTL_ASIO_PREPARE, exchange, sizeof prepareRequest, exchange, sizeof(ASIO_PREPARE_REPLY),
                 &returned) ||
        returned != sizeof(ASIO_PREPARE_REPLY)) {
        // Without a reply the buffers are dropped, so no slot can be used half prepared.
        freeStagingBuffers();
        return false;
    }
    ASIO_PREPARE_REPLY reply;
    memcpy(&reply, exchange, sizeof reply);
    // The reply carries the ring addresses as integers, converted back through ULONG_PTR.
    m_inputFifo = reinterpret_cast<SharedFifoHeader*>(ULONG_PTR(reply.captureFifo));
    m_outputFifo = reinterpret_cast<SharedFifoHeader*>(ULONG_PTR(reply.playbackFifo));
    return true;
}

bool CDeviceChannel::unprepare() noexcept {
    // The buffers and ring pointers go whether or not the device accepted the command.
    const bool done = command(IOCTL_ASIO_UNPREPARE);
    freeStagingBuffers();
    return done;
}

void CDeviceChannel::silence() noexcept {
    const BYTE value = m_isDsd ? kDsdSilence : kPcmSilence;
    for (std::vector<StagingBuffer>* buffers : {&m_inputBuffers, &m_outputBuffers}) {
        for (StagingBuffer& buffer : *buffers) std::fill(buffer.data.begin(), buffer.data.end(), value);
    }
}

bool CDeviceChannel::queueInput(ULONG slot) noexcept {
    if (slot >= m_inputBuffers.size()) return false;
    // The next drain of this slot starts from its beginning.
    m_inputBuffers[slot].fill = 0;
    return true;
}

BYTE* CDeviceChannel::inputBuffer(ULONG slot) noexcept {
    return slot < m_inputBuffers.size() ? m_inputBuffers[slot].data.data() : nullptr;
}

BYTE* CDeviceChannel::outputBuffer(ULONG slot) noexcept {
    return slot < m_outputBuffers.size() ? m_outputBuffers[slot].data.data() : nullptr;
}

WaitResult CDeviceChannel::waitSlot(ULONG slot, HANDLE stopEvent) noexcept {
    SharedFifoHeader* const ring = waitRing();
    std::vector<StagingBuffer>& buffers = m_waitsOnInput ? m_inputBuffers : m_outputBuffers;
    // Refuses to wait before prepare, on a slot out of range, or with no FIFO event.
    if (ring == nullptr || slot >= buffers.size() || !m_fifoEvent) return kWaitFailed;
    StagingBuffer& buffer = buffers[slot];
    const HANDLE fifoEvent = device_io::WaitHandle(*m_fifoEvent);
    // The stop event comes first: with both signalled, stopping wins over a ring that never
    // runs dry.
    const HANDLE waits[2] = {stopEvent, fifoEvent};
    for (;;) {
        // Playback always waits for a signal. Capture waits only when the ring is empty, so data
        // already stored is taken at once.
        if (!m_waitsOnInput || AtomicLoad(&ring->fill) == 0) {
            const DWORD woken = WaitForMultipleObjectsEx(2, waits, FALSE, INFINITE, TRUE);
            // The wait is alertable. After a completion routine ran, it waits again.
            if (woken == WAIT_IO_COMPLETION) continue;
            if (woken == WAIT_OBJECT_0) return kWaitStopped;
            if (woken != WAIT_OBJECT_0 + 1) return kWaitFailed;
        }
        // The kernel restarted or broke the stream.
        if (AtomicExchange(&ring->resetFlag, 0u) != 0) return kStreamRestarted;
        if (!m_waitsOnInput) {
            // Resetting before reading the fill means a signal that comes after the check is not
            // lost.
            ResetEvent(fifoEvent);
            const uint32_t size = ring->size;
            const uint32_t fill = std::min(AtomicLoad(&ring->fill), size);
            // Ready once the ring has room for the whole slot. For example, size 4096, fill 3000
            // and length 1024 gives 1096 free bytes, which is ready.
            if (size - fill >= buffer.length) return kSlotReady;
            continue;
        }
        if (drainCapture(buffer)) return kSlotReady;
        // The ring ran dry: the event is reset, and the fill is looked at again before waiting,
        // so that data the kernel stored in between is not left waiting for its next signal.
        ResetEvent(fifoEvent);
    }
}

// Fills the slot from the capture ring, returning true when the slot is full and false when the
// ring ran dry first.
bool CDeviceChannel::drainCapture(StagingBuffer& buffer) noexcept {
    SharedFifoHeader* const ring = m_inputFifo;
    BYTE* const data = RingData(ring);
    const uint32_t size = ring->size;
    // A ring without bytes has nothing to give.
    if (size == 0) return false;
    for (;;) {
        // Silence the kernel could not store is owed to this side first.
        const int32_t adjust = AtomicExchange(&ring->adjust, 0);
        if (adjust > 0) {
            // For example, adjust 100 with 60 bytes of room left: 60 bytes of silence are written
            // and 40 are given back to adjust.
            const ULONG zeros = std::min<ULONG>(ULONG(adjust), buffer.length - buffer.fill);
            memset(buffer.data.data() + buffer.fill, m_isDsd ? kDsdSilence : kPcmSilence, zeros);
            buffer.fill += zeros;
            if (ULONG(adjust) > zeros) AtomicAdd(&ring->adjust, LONG(ULONG(adjust) - zeros));
        } else if (adjust < 0) {
            // Bytes the kernel still has to drop on its side: not ours to forget.
            AtomicAdd(&ring->adjust, adjust);
        }
        const uint32_t fill = std::min(AtomicLoad(&ring->fill), size);
        const ULONG count = std::min<ULONG>(fill, buffer.length - buffer.fill);
        // For example, size 1000, readOffset 900 and count 300: 100 bytes are copied from 900,
        // then 200 from 0, and the offset ends at 200.
        ULONG offset = ring->readOffset % size;
        for (ULONG copied = 0; copied < count;) {
            const ULONG chunk = std::min(count - copied, size - offset);
            memcpy(buffer.data.data() + buffer.fill + copied, data + offset, chunk);
            copied += chunk;
            offset = (offset + chunk) % size;
        }
        ring->readOffset = offset;
        buffer.fill += count;
        // With count 0 the fill just read stands.
        const uint32_t left = count != 0 ? AtomicSubtract(&ring->fill, count) : fill;
        if (buffer.fill >= buffer.length) return true;
        // A left value above zero means the kernel added data during the copy, so the loop drains
        // again.
        if (left == 0) return false;
    }
}

// Copies one playback slot into the output ring, trading any shortfall through the ring's adjust
// field.
bool CDeviceChannel::writeSlot(ULONG slot) noexcept {
    SharedFifoHeader* const ring = m_outputFifo;
    if (ring == nullptr || slot >= m_outputBuffers.size()) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    const StagingBuffer& buffer = m_outputBuffers[slot];
    const uint32_t size = ring->size;
    BYTE* const data = RingData(ring);
    LONGLONG owed = AtomicExchange(&ring->adjust, 0);
    // skip is the number of bytes at the start of the slot that are not written.
    ULONG skip = 0;
    // A negative adjust: the kernel played that many bytes of its own in place of ours.
    if (owed < 0) {
        // For example, adjust -100 and length 512 give skip 100, so 412 bytes are left to write.
        skip = ULONG(std::min<LONGLONG>(-owed, buffer.length));
        owed += skip;
    }
    ULONG count = buffer.length - skip;
    const ULONG room = size - std::min(AtomicLoad(&ring->fill), size);
    // Continuing that example, with 300 bytes of room 112 bytes are owed to the kernel and 300 are
    // written.
    if (count > room) {
        owed += count - room;
        count = room;
    }
    // The net balance goes back in one atomic add, combined with anything the kernel added
    // meanwhile.
    if (owed != 0) AtomicAdd(&ring->adjust, LONG(owed));
    // With size 0 the room is 0, so nothing is copied, and the guard avoids a modulo by zero.
    ULONG offset = size != 0 ? ring->writeOffset % size : 0;
    for (ULONG copied = 0; copied < count;) {
        const ULONG chunk = std::min(count - copied, size - offset);
        memcpy(data + offset, buffer.data.data() + skip + copied, chunk);
        copied += chunk;
        offset = (offset + chunk) % size;
    }
    ring->writeOffset = offset;
    // The fill is raised only after the bytes and offset are in place.
    AtomicAdd(&ring->fill, count);
    return true;
}

// Fills in the input and output latencies in frames. False when the model has no row for the rate,
// or when there are no channels at all.
bool CDeviceChannel::latencies(ULONG frames, ULONG* input, ULONG* output) const noexcept {
    const ULONG rate = m_currentRate;
    // For example, at 48000 Hz and 256 frames: 48 * 6.132 + 256 = 550.336, so 550.
    const ULONG plainOutput = m_outputChannels != 0 ? ULONG(double(rate) / 1000.0 * 6.132 + double(frames)) : 0;
    if (m_model == nullptr) {
        *input = m_inputChannels != 0 ? frames : 0;
        *output = plainOutput;
        return true;
    }
    // Playback alone uses the plain figure. With no channels in either direction the call fails.
    if (m_inputChannels == 0) {
        *input = 0;
        *output = plainOutput;
        return m_outputChannels != 0;
    }
    // Capture figures need the model's row for the current rate.
    const LatencyRow* row = FindLatencyRow(*m_model, rate);
    if (row == nullptr) return false;
    *input = m_capturePackets * rate / 1000 + row->inputDelay + frames;
    if (m_outputChannels == 0) {
        *output = 0;
        return true;
    }
    // The safety margin the kernel keeps grows with the buffer: one millisecond at 16 frames,
    // five at 4096.
    const float margin = (1.0f + 4.0f * float(LONG(frames) - 16) / 4080.0f) * float(rate) / 1000.0f;
    *output = frames + (rate * 500 + 999999) / 1000000 + ULONG(LONG(margin)) + row->outputConstant;
    // At 48000 Hz the half-millisecond term is (24000000 + 999999) / 1000000 = 24. The margin is
    // 48 frames at 16 frames and 240 at 4096.
    return true;
}

bool CDeviceChannel::channelName(bool input, ULONG localChannel, ULONG numberOffset, char* text) const noexcept {
    // Refuses a channel beyond the derived count for its direction.
    if (text == nullptr || localChannel >= (input ? m_inputChannels : m_outputChannels)) return false;
    if (m_model != nullptr) {
        const char* const* names = input ? m_model->inputNames : m_model->outputNames;
        // The model's names cover only its first nameCount channels. Later ones get a built name.
        if (localChannel < m_model->nameCount) {
            snprintf(text, kChannelNameBytes, "%s", names[localChannel]);
            return true;
        }
    }
    // The product part of the driver name, then the direction and a two-digit number.
    const char* prefix = kDriverName;
    // Skips any leading digits, dashes and spaces of the driver name.
    while (*prefix != 0 && (isdigit(static_cast<unsigned char>(*prefix)) || *prefix == '-' || *prefix == ' '))
        ++prefix;
    char shortened[kChannelNameBytes];
    // 7 is the length of " Out 01". A prefix too long for that suffix is cut to 21 characters plus
    // "...".
    if (strlen(prefix) + 7 >= kChannelNameBytes) {
        snprintf(shortened, sizeof shortened, "%.21s...", prefix);
        prefix = shortened;
    }
    // Numbering starts at 1 after the offset. For example, offset 2 and local channel 0 give "In
    // 03".
    snprintf(text, kChannelNameBytes, "%s %s %02lu", prefix, input ? "In" : "Out",
             static_cast<unsigned long>(numberOffset + localChannel + 1));
    return true;
}

}  // namespace brk7
