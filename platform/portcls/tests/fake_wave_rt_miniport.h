// A small WaveRT miniport and stream for the port's tests: the stream keeps its buffer in pages
// from the port, follows the KS states strictly, and has a "device" the test moves by hand
// (Advance), which plays the buffer (render) or fills it (capture) and signals the registered
// events at the buffer's middle and end. Faults are switched on one by one.
//
// Filter: pin 0 takes playback (stereo PCM 16 to 32 bits, stereo float 32 bits, 44.1 to
// 48 kHz), pin 1 is its bridge pin, pin 2 gives capture (stereo PCM 16 to 24 bits).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_platform.h"

namespace fake {

constexpr ULONG kRenderPin = 0;
constexpr ULONG kBridgePin = 1;
constexpr ULONG kCapturePin = 2;

// What the fake stream gets wrong, each on request.
struct StreamFaults {
    bool acceptIllegalTransitions = false;  // SetState takes any pair
    bool refuseStop = false;                // SetState refuses ACQUIRE -> STOP
    bool trustShortPages = false;           // reports the requested size whatever the MDL holds
    bool leakPages = false;                 // FreeAudioBuffer frees nothing
    bool freeTwice = false;                 // FreeAudioBuffer frees the pages twice
    bool freeMapped = false;                // FreeAudioBuffer frees without unmapping first
    bool pagesAnywhere = false;             // asks for pages without the 4 GB limit
    LONGLONG positionOffset = 0;            // added to the position GetPosition reports
    bool sixteenBitRegisters = false;       // offers position and clock registers 16 bits wide
};

// The frame counter the tests' sources write and the fake's capture produces: the first
// (up to) four bytes of each frame hold its number, the rest 0x5A.
inline void WriteFrameCounters(PUCHAR frames, ULONG count, ULONG frameBytes, ULONGLONG firstFrame) {
    for (ULONG i = 0; i < count; ++i) {
        PUCHAR frame = frames + size_t(i) * frameBytes;
        const ULONG number = ULONG(firstFrame + i);
        memset(frame, 0x5A, frameBytes);
        memcpy(frame, &number, std::min<ULONG>(frameBytes, sizeof number));
    }
}
inline ULONG FrameCounter(const UCHAR* frame, ULONG frameBytes) {
    ULONG number = 0;
    memcpy(&number, frame, std::min<ULONG>(frameBytes, sizeof number));
    return number;
}

class FakeWaveRtMiniport;

class FakeWaveRtStream final : public IMiniportWaveRTStreamNotification, public IPowerNotify {
public:
    FakeWaveRtStream(FakeWaveRtMiniport& miniport, PPORTWAVERTSTREAM portStream, bool capture, ULONG frameBytes,
                     const StreamFaults& faults)
        : m_miniport(miniport),
          m_portStream(portStream),
          m_capture(capture),
          m_frameBytes(frameBytes),
          m_faults(faults) {
        m_portStream->AddRef();
    }

    STDMETHODIMP QueryInterface(REFIID id, PVOID* object) override {
        if (IsEqualGUIDAligned(id, IID_IUnknown) || IsEqualGUIDAligned(id, IID_IMiniportWaveRTStream) ||
            IsEqualGUIDAligned(id, IID_IMiniportWaveRTStreamNotification)) {
            *object = static_cast<IMiniportWaveRTStreamNotification*>(this);
        } else if (IsEqualGUIDAligned(id, IID_IPowerNotify)) {
            *object = static_cast<IPowerNotify*>(this);
        } else {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_references; }
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE state) override {
        std::lock_guard<std::mutex> guard(m_lock);
        const int step = int(state) - int(m_state);
        if (!m_faults.acceptIllegalTransitions && step != 0 && step != 1 && step != -1) return STATUS_INVALID_PARAMETER;
        if (m_faults.refuseStop && state == KSSTATE_STOP && m_state == KSSTATE_ACQUIRE) return STATUS_UNSUCCESSFUL;
        transitions.emplace_back(m_state, state);
        Log(std::string("stream SetState ") + "0123"[state]);
        if (state == KSSTATE_STOP) m_position = 0;
        m_state = state;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetPosition(PKSAUDIO_POSITION position) override {
        std::lock_guard<std::mutex> guard(m_lock);
        position->PlayOffset = position->WriteOffset = LONGLONG(m_position) + m_faults.positionOffset;
        ++positionReads;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) AllocateAudioBuffer(ULONG requestedSize, PMDL* mdl, ULONG* actualSize, ULONG* offset,
                                                MEMORY_CACHING_TYPE* cacheType) override {
        PHYSICAL_ADDRESS high;
        high.QuadPart = m_faults.pagesAnywhere ? LONGLONG(0x7FFFFFFFFFFF) : LONGLONG(0xFFFFFFFF);
        PMDL pages = m_portStream->AllocatePagesForMdl(high, requestedSize);
        if (pages == nullptr) return STATUS_UNSUCCESSFUL;
        const ULONG bytes =
            m_faults.trustShortPages ? requestedSize : std::min(requestedSize, MmGetMdlByteCount(pages));
        PVOID mapping = m_portStream->MapAllocatedPages(pages, MmCached);
        if (mapping == nullptr) {
            m_portStream->FreePagesFromMdl(pages);
            return STATUS_UNSUCCESSFUL;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_buffer = static_cast<PUCHAR>(mapping);
        m_size = bytes;
        *mdl = pages;
        *actualSize = bytes;
        *offset = 0;
        *cacheType = MmCached;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) FreeAudioBuffer(PMDL mdl, ULONG) override {
        PUCHAR buffer;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            buffer = m_buffer;
            m_buffer = nullptr;
            m_size = 0;
        }
        if (m_faults.leakPages) return;
        if (!m_faults.freeMapped) m_portStream->UnmapAllocatedPages(buffer, mdl);
        m_portStream->FreePagesFromMdl(mdl);
        if (m_faults.freeTwice) m_portStream->FreePagesFromMdl(mdl);
    }
    STDMETHODIMP_(void) GetHWLatency(KSRTAUDIO_HWLATENCY* latency) override { *latency = hwLatency; }
    STDMETHODIMP_(NTSTATUS) GetPositionRegister(KSRTAUDIO_HWREGISTER* reg) override { return Register(reg); }
    STDMETHODIMP_(NTSTATUS) GetClockRegister(KSRTAUDIO_HWREGISTER* reg) override { return Register(reg); }

    STDMETHODIMP_(NTSTATUS) AllocateBufferWithNotification(ULONG count, ULONG requestedSize, PMDL* mdl,
                                                           ULONG* actualSize, ULONG* offset,
                                                           MEMORY_CACHING_TYPE* cacheType) override {
        const NTSTATUS status = AllocateAudioBuffer(requestedSize, mdl, actualSize, offset, cacheType);
        if (NT_SUCCESS(status)) m_notificationCount = count;
        return status;
    }
    STDMETHODIMP_(void) FreeBufferWithNotification(PMDL mdl, ULONG size) override { FreeAudioBuffer(mdl, size); }
    STDMETHODIMP_(NTSTATUS) RegisterNotificationEvent(PKEVENT event) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(event);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) UnregisterNotificationEvent(PKEVENT event) override {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = std::find(m_events.begin(), m_events.end(), event);
        if (found == m_events.end()) return STATUS_NOT_FOUND;
        m_events.erase(found);
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE state) override {
        Log(std::string("stream power D") + "?0123"[state.DeviceState]);
    }

    // ---- The device, driven by the test ----

    // Moves the device `bytes` on while the stream runs (a stalled device stays): plays or fills
    // that much of the buffer and signals the events at the middle and the end as they pass.
    void Advance(ULONG bytes) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_state != KSSTATE_RUN || m_size == 0 || stalled) return;
        for (ULONG done = 0; done < bytes;) {
            const ULONG chunk = std::min(bytes - done, m_size - m_position);
            if (m_capture) {
                WriteFrameCounters(m_buffer + m_position, chunk / m_frameBytes, m_frameBytes, m_deviceFrames);
            } else {
                for (ULONG i = 0; i + m_frameBytes <= chunk; i += m_frameBytes) {
                    played.push_back(FrameCounter(m_buffer + m_position + i, m_frameBytes));
                }
            }
            m_deviceFrames += chunk / m_frameBytes;
            Move(chunk);
            done += chunk;
        }
    }
    // The position leaps by `bytes` (backwards when negative) without playing or signalling.
    void Jump(LONG bytes) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_position = ULONG((LONGLONG(m_position) + bytes + m_size) % m_size);
    }
    ULONG NotificationCount() const { return m_notificationCount; }
    PPORTWAVERTSTREAM PortStream() const { return m_portStream; }
    ULONG RegisteredEvents() {
        std::lock_guard<std::mutex> guard(m_lock);
        return ULONG(m_events.size());
    }

    std::vector<std::pair<KSSTATE, KSSTATE>> transitions;
    std::vector<ULONG> played;  // render: the frame counters the device played, in order
    std::atomic<ULONG> positionReads{0};
    std::atomic<ULONG> notifications{0};  // passes of a notification point that signalled
    std::atomic<bool> stalled{false};
    KSRTAUDIO_HWLATENCY hwLatency{64, 10000, 20000};

private:
    ~FakeWaveRtStream();
    void Log(const std::string& call);
    NTSTATUS Register(KSRTAUDIO_HWREGISTER* reg) {
        if (!m_faults.sixteenBitRegisters) return STATUS_NOT_IMPLEMENTED;
        *reg = KSRTAUDIO_HWREGISTER{&m_position, 16, 24000000, 1, 4};
        return STATUS_SUCCESS;
    }

    // Moves the position within the buffer and notifies as the tracker of a WaveRT stream does.
    void Move(ULONG bytes) {
        const ULONG old = m_position;
        m_position = (m_position + bytes) % m_size;
        const bool wrapped = m_position <= old && bytes > 0;
        const bool middle = !wrapped && old < m_size / 2 && m_size / 2 <= m_position;
        if ((wrapped && m_notificationCount >= 1) || (middle && m_notificationCount == 2)) {
            ++notifications;
            for (PKEVENT event : m_events) KeSetEvent(event, 0, FALSE);
        }
    }

    FakeWaveRtMiniport& m_miniport;
    PPORTWAVERTSTREAM m_portStream;  // counted
    const bool m_capture;
    const ULONG m_frameBytes;
    const StreamFaults m_faults;
    std::atomic<ULONG> m_references{1};
    std::mutex m_lock;  // guards the state, the buffer, the position and the events
    KSSTATE m_state = KSSTATE_STOP;
    PUCHAR m_buffer = nullptr;
    ULONG m_size = 0;
    ULONG m_position = 0;
    ULONGLONG m_deviceFrames = 0;
    ULONG m_notificationCount = 0;
    std::vector<PKEVENT> m_events;
};

// The filter's miniport. Lives on the test's stack: its references are only counted.
class FakeWaveRtMiniport final : public IMiniportWaveRT, public IPowerNotify {
public:
    FakeWaveRtMiniport() {
        InitRange(renderPcm, KSDATAFORMAT_SUBTYPE_PCM, 16, 32);
        InitRange(renderFloat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 32, 32);
        InitRange(capturePcm, KSDATAFORMAT_SUBTYPE_PCM, 16, 24);
        m_renderRanges[0] = &renderPcm.DataRange;
        m_renderRanges[1] = &renderFloat.DataRange;
        m_captureRanges[0] = &capturePcm.DataRange;
        m_bridge.FormatSize = sizeof(KSDATARANGE);
        m_bridge.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        m_bridge.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
        m_bridge.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
        m_bridgeRanges[0] = &m_bridge;
        Streaming(m_pins[kRenderPin], KSPIN_DATAFLOW_IN, 2, m_renderRanges);
        m_pins[kBridgePin].KsPinDescriptor.DataRangesCount = 1;
        m_pins[kBridgePin].KsPinDescriptor.DataRanges = m_bridgeRanges;
        m_pins[kBridgePin].KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
        m_pins[kBridgePin].KsPinDescriptor.Communication = KSPIN_COMMUNICATION_BRIDGE;
        Streaming(m_pins[kCapturePin], KSPIN_DATAFLOW_OUT, 1, m_captureRanges);
        m_description.PinSize = sizeof(PCPIN_DESCRIPTOR);
        m_description.PinCount = 3;
        m_description.Pins = m_pins;
    }
    FakeWaveRtMiniport(const FakeWaveRtMiniport&) = delete;
    FakeWaveRtMiniport& operator=(const FakeWaveRtMiniport&) = delete;

    STDMETHODIMP QueryInterface(REFIID id, PVOID* object) override {
        if (IsEqualGUIDAligned(id, IID_IUnknown) || IsEqualGUIDAligned(id, IID_IMiniport) ||
            IsEqualGUIDAligned(id, IID_IMiniportWaveRT)) {
            *object = static_cast<IMiniportWaveRT*>(this);
        } else if (IsEqualGUIDAligned(id, IID_IPowerNotify)) {
            *object = static_cast<IPowerNotify*>(this);
        } else {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    STDMETHODIMP_(ULONG) Release() override { return --references; }

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* out) override {
        *out = &m_description;
        return STATUS_SUCCESS;
    }
    // Intersects like a simple miniport: the widest common format, or no match; the test can
    // make it refuse, leave intersection to the framework, or flag its result as followed by
    // attributes it does not write.
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG pinId, PKSDATARANGE clientRange, PKSDATARANGE ownRange,
                                                  ULONG length, PVOID result, PULONG resultLength) override {
        calls.push_back("DataRangeIntersection");
        if (!NT_SUCCESS(intersectionAnswer)) return intersectionAnswer;
        if (length < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
            *resultLength = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
            return length == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
        }
        const auto* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(clientRange);
        const auto* own = reinterpret_cast<const KSDATARANGE_AUDIO*>(ownRange);
        const ULONG minBits = std::max(client->MinimumBitsPerSample, own->MinimumBitsPerSample);
        const ULONG maxBits = std::min(client->MaximumBitsPerSample, own->MaximumBitsPerSample);
        const ULONG minRate = std::max(client->MinimumSampleFrequency, own->MinimumSampleFrequency);
        const ULONG maxRate = std::min(client->MaximumSampleFrequency, own->MaximumSampleFrequency);
        const ULONG channels = std::min(client->MaximumChannels, own->MaximumChannels);
        const bool anySubFormat = IsEqualGUIDAligned(client->DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_WILDCARD);
        if ((!anySubFormat && !IsEqualGUIDAligned(client->DataRange.SubFormat, own->DataRange.SubFormat)) ||
            minBits > maxBits || minRate > maxRate || channels == 0 || refusedRate == maxRate) {
            return STATUS_NO_MATCH;
        }
        auto* format = static_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(result);
        memset(format, 0, sizeof *format);
        format->DataFormat = own->DataRange;
        format->DataFormat.FormatSize = sizeof *format;
        format->DataFormat.Flags = flagAttributesOnResult ? KSDATAFORMAT_ATTRIBUTES : 0;
        WAVEFORMATEXTENSIBLE& wave = format->WaveFormatExt;
        wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        wave.Format.nChannels = USHORT(channels);
        wave.Format.nSamplesPerSec = maxRate;
        wave.Format.wBitsPerSample = USHORT(maxBits);
        wave.Format.nBlockAlign = USHORT(channels * maxBits / 8);
        wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * maxRate;
        wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        wave.Samples.wValidBitsPerSample = USHORT(maxBits);
        wave.SubFormat = own->DataRange.SubFormat;
        format->DataFormat.SampleSize = wave.Format.nBlockAlign;
        *resultLength = sizeof *format;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM portStream, ULONG pin,
                                      BOOLEAN capture, PKSDATAFORMAT format) override {
        calls.push_back("NewStream");
        if (!NT_SUCCESS(newStreamAnswer)) return newStreamAnswer;
        const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(format + 1);
        lastStream = new FakeWaveRtStream(*this, portStream, capture != FALSE, wave->nBlockAlign, faults);
        *stream = lastStream;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE state) override {
        calls.push_back(std::string("miniport power D") + "?0123"[state.DeviceState]);
    }

    void SetInstances(ULONG pin, ULONG count) {
        m_pins[pin].MaxGlobalInstanceCount = count;
        m_pins[pin].MaxFilterInstanceCount = count;
    }

    std::atomic<ULONG> references{1};
    // DataRangeIntersection, NewStream, the streams' SetState and the power notifications, in order.
    std::vector<std::string> calls;
    NTSTATUS intersectionAnswer = STATUS_SUCCESS;  // a failure is answered as it is
    NTSTATUS newStreamAnswer = STATUS_SUCCESS;
    ULONG refusedRate = 0;  // a rate the intersection never gives
    bool flagAttributesOnResult = false;
    StreamFaults faults;                     // for the streams created from now on
    FakeWaveRtStream* lastStream = nullptr;  // not counted: valid while its pin is open
    std::atomic<ULONG> streamsDestroyed{0};
    KSDATARANGE_AUDIO renderPcm{};
    KSDATARANGE_AUDIO renderFloat{};
    KSDATARANGE_AUDIO capturePcm{};

private:
    static void InitRange(KSDATARANGE_AUDIO& range, const GUID& subFormat, ULONG minBits, ULONG maxBits) {
        range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
        range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        range.DataRange.SubFormat = subFormat;
        range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        range.MaximumChannels = 2;
        range.MinimumBitsPerSample = minBits;
        range.MaximumBitsPerSample = maxBits;
        range.MinimumSampleFrequency = 44100;
        range.MaximumSampleFrequency = 48000;
    }
    static void Streaming(PCPIN_DESCRIPTOR& pin, KSPIN_DATAFLOW flow, ULONG rangeCount, const PKSDATARANGE* ranges) {
        pin.MaxGlobalInstanceCount = 1;
        pin.MaxFilterInstanceCount = 1;
        pin.KsPinDescriptor.DataFlow = flow;
        pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
        pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
        pin.KsPinDescriptor.DataRangesCount = rangeCount;
        pin.KsPinDescriptor.DataRanges = ranges;
    }

    KSDATARANGE m_bridge{};
    PKSDATARANGE m_renderRanges[2]{};
    PKSDATARANGE m_captureRanges[1]{};
    PKSDATARANGE m_bridgeRanges[1]{};
    PCPIN_DESCRIPTOR m_pins[3]{};
    PCFILTER_DESCRIPTOR m_description{};
};

inline STDMETHODIMP_(ULONG) FakeWaveRtStream::Release() {
    const ULONG left = --m_references;
    if (left == 0) delete this;
    return left;
}

inline void FakeWaveRtStream::Log(const std::string& call) { m_miniport.calls.push_back(call); }

inline FakeWaveRtStream::~FakeWaveRtStream() {
    m_portStream->Release();
    ++m_miniport.streamsDestroyed;
}

// The fake miniport bound to a WaveRT port, as a registered subdevice has it.
class FakeFilter {
public:
    // On a device object of its own, or on `device` (one the I/O manager created).
    explicit FakeFilter(PDEVICE_OBJECT device = nullptr) {
        PcNewPort(&m_port, CLSID_PortWaveRT);
        m_port->Init(device != nullptr ? device : &m_device, nullptr, static_cast<IMiniportWaveRT*>(&miniport), nullptr,
                     nullptr);
    }
    ~FakeFilter() { m_port->Release(); }
    FakeFilter(const FakeFilter&) = delete;
    FakeFilter& operator=(const FakeFilter&) = delete;

    PUNKNOWN Port() const { return m_port; }

    FakeWaveRtMiniport miniport;

private:
    DEVICE_OBJECT m_device{};
    PPORT m_port = nullptr;
};

}  // namespace fake
