/*
 * Implements one direction's WaveRT stream. The port allocates and frees the cyclic buffer through
 * it, drives its KS state and registers notification events. The miniport's engine calls Transfer
 * to get the next address ranges to fill or drain, and Advance to move the position tracker, which
 * calls Notify back. State changes start and stop the engine's direction through the miniport's
 * link, and only PAUSE to RUN reopens the running gate, so Transfer queues nothing unless the
 * stream is running. Initialise must come first and fixes the format for the stream's life.
 */
#include "wave/wave_rt_stream.h"

#include "base/audio_adapter_interface.h"
#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"
#include "wave/wave_format_check.h"
#include "wave/wave_miniport.h"

namespace {

// The cyclic buffer's pages lie below 4 GB.
constexpr LONGLONG kHighestBufferAddress = 0xFFFFFFFF;
// What the stream adds to the device's own delay: one packet's FIFO and the codec's 400 ns.
constexpr ULONG kFifoBytes = 32;
constexpr ULONG kCodecDelay = 4;
// Notification events are set without a wait, with the usual boost for a sound client.
constexpr KPRIORITY kEventIncrement = 8;

}  // namespace

// The notification count starts at 1, so only end notifications are signalled until
// AllocateBufferWithNotification stores another count.
CWaveRTStream::CWaveRTStream()
    : m_unknown(*this),
      m_state(KSSTATE_STOP),
      m_runningGate{},
      m_miniport(nullptr),
      m_capture(FALSE),
      m_buffer(nullptr),
      m_bufferSize(0),
      m_formatSet(FALSE),
      m_formatTag(0),
      m_channels(0),
      m_bitsPerSample(0),
      m_sampleRate(0),
      m_blockAlign(0),
      m_captureOffset(0),
      m_playbackOffset(0),
      m_portStream(nullptr),
      m_notificationCount(1),
      m_events{} {
    // The gate starts closed, matching the initial KSSTATE_STOP.
    m_runningGate.Initialize(false);
    InitializeListHead(&m_events);
    KeInitializeSpinLock(&m_eventLock);
}

CWaveRTStream::~CWaveRTStream() {
    PAGED_CODE();
    // Down one step at a time, as the port would have.
    while (m_state != KSSTATE_STOP) {
        const KSSTATE lower = m_state == KSSTATE_RUN ? KSSTATE_PAUSE
                              : m_state == KSSTATE_PAUSE ? KSSTATE_ACQUIRE
                                                         : KSSTATE_STOP;
        SetState(lower);
    }
    // Only an initialised stream has a miniport. The format is cleared only if Initialise set it,
    // then the miniport forgets the stream before this direction of the link is closed.
    if (m_miniport != nullptr) {
        const ULONG direction = Direction();
        if (m_formatSet) m_miniport->Link().ClearFormat(direction);
        m_miniport->ForgetStream(direction);
        m_miniport->Link().Close(direction);
    }
    // The port frees buffers and unregisters events before the last release; whatever it left
    // in the list goes with the stream.
    while (!IsListEmpty(&m_events)) {
        delete CONTAINING_RECORD(RemoveHeadList(&m_events), EventEntry, link);
    }
}

// ---- Faces ----

NTSTATUS CWaveRTStream::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    // All three ids yield the same pointer, the notification face, which the WaveRT headers derive
    // from IMiniportWaveRTStream. Each success adds one reference.
    if (IsEqualGUIDAligned(interfaceId, IID_IUnknown) || IsEqualGUIDAligned(interfaceId, IID_IMiniportWaveRTStream) ||
        IsEqualGUIDAligned(interfaceId, IID_IMiniportWaveRTStreamNotification)) {
        *object = static_cast<IMiniportWaveRTStreamNotification*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    // An unknown id leaves a null pointer and takes no reference.
    return STATUS_INVALID_PARAMETER;
}

// Both IUnknown faces go through m_unknown, so one count serves every face.
STDMETHODIMP CWaveRTStream::QueryInterface(REFIID interfaceId, PVOID* object) {
    return m_unknown.QueryInterface(interfaceId, object);
}

STDMETHODIMP_(ULONG) CWaveRTStream::AddRef() { return m_unknown.AddRef(); }

STDMETHODIMP_(ULONG) CWaveRTStream::Release() { return m_unknown.Release(); }

// ---- Initialisation ----

NTSTATUS CWaveRTStream::Initialise(CWaveRTMiniport* miniport, PPORTWAVERTSTREAM portStream, ULONG pin,
                                   BOOLEAN capture, PKSDATAFORMAT dataFormat) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(pin);  // one streaming pin per direction
    // Closes the running gate and waits for engine calls inside it to end before the fields the
    // engine reads are reset.
    m_runningGate.CloseAndWait();
    m_portStream = portStream;
    m_miniport = miniport;
    m_capture = capture ? TRUE : FALSE;
    m_state = KSSTATE_STOP;
    m_buffer = nullptr;
    m_bufferSize = 0;
    m_captureOffset = 0;
    m_playbackOffset = 0;

    // A missing or unrecognised format fails before the link is touched, so m_formatSet stays
    // FALSE and the destructor clears nothing.
    const WAVEFORMATEX* format = FindWaveFormat(dataFormat);
    const WaveEncoding encoding = format != nullptr ? NormaliseFormatTag(*format) : kUnsupportedEncoding;
    if (encoding == kUnsupportedEncoding) {
        BRK7_TRACE_ERROR(650, "stream %p: unsupported format", this);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    BRK7_TRACE_INFO(651, "stream %p: supported format %u/%u/%u/%u", this, ULONG(encoding), ULONG(format->nChannels),
                    ULONG(format->wBitsPerSample), format->nSamplesPerSec);
    const NTSTATUS status = m_miniport->Link().SetFormat(Direction(), encoding, format->nChannels,
                                                         format->wBitsPerSample, format->nSamplesPerSec);
    // If the link refuses the format, no format field is stored and m_formatSet stays FALSE.
    if (!NT_SUCCESS(status)) return status;
    m_formatSet = TRUE;
    m_formatTag = encoding;
    m_channels = format->nChannels;
    m_bitsPerSample = format->wBitsPerSample;
    m_sampleRate = format->nSamplesPerSec;
    m_blockAlign = format->nBlockAlign;
    // No buffer exists yet, so the tracker starts with size 0. The STOP to ACQUIRE step restarts
    // it with the allocated size.
    m_tracker.Init(this, m_capture, m_bufferSize);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CWaveRTStream::SetFormat(PKSDATAFORMAT dataFormat) {
    UNREFERENCED_PARAMETER(dataFormat);  // fixed for the stream's life
    return STATUS_NOT_SUPPORTED;
}

// ---- State ----

void CWaveRTStream::RestartTracker() {
    // Both offsets return to the buffer's start and the tracker restarts over the current buffer
    // size, so positions count from zero again.
    m_captureOffset = 0;
    m_playbackOffset = 0;
    m_tracker.Init(this, m_capture, m_bufferSize);
}

STDMETHODIMP_(NTSTATUS) CWaveRTStream::SetState(KSSTATE state) {
    PAGED_CODE();
    const KSSTATE current = m_state;
    if (state == current) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    // Between STOP and ACQUIRE only the offsets and the tracker are reset. The engine is not
    // involved.
    if ((current == KSSTATE_STOP && state == KSSTATE_ACQUIRE) || (current == KSSTATE_ACQUIRE && state == KSSTATE_STOP)) {
        RestartTracker();
    } else if (current == KSSTATE_ACQUIRE && state == KSSTATE_PAUSE) {
        RestartTracker();
        // The engine starts this direction over the whole buffer. On failure m_state stays ACQUIRE
        // and the error is returned.
        status = m_miniport->Link().Start(Direction(), m_bufferSize);
        if (!NT_SUCCESS(status)) return status;
    } else if (current == KSSTATE_PAUSE && state == KSSTATE_ACQUIRE) {
        // The engine stops this direction, and the buffer stays allocated.
        m_miniport->Link().Stop(Direction());
    } else if (current == KSSTATE_PAUSE && state == KSSTATE_RUN) {
        // Under the link mutex, so that a detach either comes before (and the stream stays
        // closed to the engine) or waits for the gate to close again.
        if (m_miniport->Link().LockIfReady()) {
            m_runningGate.Reopen();
            m_miniport->Link().Unlock();
        } else {
            // The gate stays closed, so Transfer queues nothing. The tracker still starts, m_state
            // still becomes RUN, and the caller gets STATUS_DELETE_PENDING.
            status = STATUS_DELETE_PENDING;
        }
        m_tracker.Start();
    } else if (current == KSSTATE_RUN && state == KSSTATE_PAUSE) {
        // Waits for the engine to leave Transfer and for every stream access to end.
        m_runningGate.CloseAndWait();
        m_tracker.Pause();
    } else {
        // A pair that skips a state, such as STOP to RUN, is refused and leaves m_state unchanged.
        return STATUS_INVALID_PARAMETER;
    }
    m_state = state;
    return status;
}

// ---- Position ----

STDMETHODIMP_(NTSTATUS) CWaveRTStream::GetPosition(PKSAUDIO_POSITION position) {
    // The write offset is one buffer length below the position once the position reaches it. For a
    // 4096-byte buffer, p = 5000 gives PlayOffset 5000 and WriteOffset 904. With no buffer, both
    // are p.
    const ULONG p = m_tracker.GetPosition();
    position->PlayOffset = p;
    position->WriteOffset = p >= m_bufferSize && m_bufferSize != 0 ? p - m_bufferSize : p;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CWaveRTStream::GetHWLatency(KSRTAUDIO_HWLATENCY* hwLatency) {
    hwLatency->FifoSize = kFifoBytes;
    hwLatency->ChipsetDelay = 0;
    hwLatency->CodecDelay = kCodecDelay;
}

STDMETHODIMP_(NTSTATUS) CWaveRTStream::GetPositionRegister(KSRTAUDIO_HWREGISTER* reg) {
    UNREFERENCED_PARAMETER(reg);  // the position exists only in the driver
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CWaveRTStream::GetClockRegister(KSRTAUDIO_HWREGISTER* reg) {
    UNREFERENCED_PARAMETER(reg);
    return STATUS_NOT_IMPLEMENTED;
}

// ---- The cyclic buffer ----

STDMETHODIMP_(NTSTATUS) CWaveRTStream::AllocateAudioBuffer(ULONG requestedSize, PMDL* audioBufferMdl,
                                                           ULONG* actualSize, ULONG* offsetFromFirstPage,
                                                           MEMORY_CACHING_TYPE* cacheType) {
    PAGED_CODE();
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = kHighestBufferAddress;
    // A null MDL means nothing was allocated and there is nothing to free.
    PMDL mdl = m_portStream->AllocatePagesForMdl(highest, requestedSize);
    if (mdl == nullptr) return STATUS_UNSUCCESSFUL;
    // The port may hand out fewer bytes than asked when memory is short.
    if (MmGetMdlByteCount(mdl) < requestedSize) {
        BRK7_TRACE_ERROR(652, "stream %p: %u of %u buffer bytes", this, MmGetMdlByteCount(mdl), requestedSize);
        m_portStream->FreePagesFromMdl(mdl);
        return STATUS_UNSUCCESSFUL;
    }
    // The pages are mapped cached, and the same type is reported in cacheType. Each failure after
    // allocation frees the pages before returning.
    PVOID address = m_portStream->MapAllocatedPages(mdl, MmCached);
    if (address == nullptr) {
        m_portStream->FreePagesFromMdl(mdl);
        return STATUS_UNSUCCESSFUL;
    }
    // The stream keeps only the mapping and its size. The MDL goes to the port, which hands it
    // back to FreeAudioBuffer.
    m_buffer = static_cast<PUCHAR>(address);
    m_bufferSize = requestedSize;
    m_captureOffset = 0;
    m_playbackOffset = 0;
    *audioBufferMdl = mdl;
    *actualSize = requestedSize;
    *offsetFromFirstPage = 0;
    *cacheType = MmCached;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CWaveRTStream::AllocateBufferWithNotification(ULONG notificationCount, ULONG requestedSize,
                                                                      PMDL* audioBufferMdl, ULONG* actualSize,
                                                                      ULONG* offsetFromFirstPage,
                                                                      MEMORY_CACHING_TYPE* cacheType) {
    const NTSTATUS status =
        AllocateAudioBuffer(requestedSize, audioBufferMdl, actualSize, offsetFromFirstPage, cacheType);
    // The count is stored only when a buffer was allocated. Notify treats 1 as end only and 2 as
    // every kind the tracker reports.
    if (NT_SUCCESS(status)) m_notificationCount = notificationCount;
    return status;
}

STDMETHODIMP_(void) CWaveRTStream::FreeAudioBuffer(PMDL audioBufferMdl, ULONG bufferSize) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(bufferSize);
    if (audioBufferMdl == nullptr) return;
    // The pages are unmapped only while a mapping is held, but the MDL's pages are freed either
    // way.
    if (m_buffer != nullptr) {
        m_portStream->UnmapAllocatedPages(m_buffer, audioBufferMdl);
        m_buffer = nullptr;
        m_bufferSize = 0;
        m_captureOffset = 0;
        m_playbackOffset = 0;
    }
    m_portStream->FreePagesFromMdl(audioBufferMdl);
}

STDMETHODIMP_(void) CWaveRTStream::FreeBufferWithNotification(PMDL audioBufferMdl, ULONG bufferSize) {
    // The stored notification count is left as it was.
    FreeAudioBuffer(audioBufferMdl, bufferSize);
}

void CWaveRTStream::Transfer(ULONG bytes) {
    // The gate admits the call only while it is open. The Release at the end is what lets a
    // CloseAndWait in SetState or Initialise finish.
    if (!m_runningGate.Acquire()) return;
    const ULONG size = m_bufferSize;
    // A stream that reached RUN without a buffer has nothing to hand out.
    if (size != 0 && m_buffer != nullptr && bytes != 0) {
        // A request larger than the buffer is cut to one full buffer.
        const ULONG n = bytes > size ? size : bytes;
        ULONG& offset = Offset();
        IAudioAdapter* adapter = m_miniport->Adapter();
        // Capture ranges go to the adapter's capture queue, and playback ranges to its playback
        // queue.
        auto queue = [&](PUCHAR address, ULONG length) {
            if (m_capture) {
                adapter->QueueCaptureRequest(address, length);
            } else {
                adapter->QueuePlaybackRequest(address, length);
            }
        };
        // A range that passes the end is split. With size 4096, offset 4000 and 200 bytes, 96
        // bytes are queued at 4000 and 104 at 0, and the offset becomes 104.
        const ULONG untilEnd = size - offset;
        if (untilEnd < n) {
            queue(m_buffer + offset, untilEnd);
            queue(m_buffer, n - untilEnd);
        } else {
            queue(m_buffer + offset, n);
        }
        offset += n;
        if (offset >= size) offset -= size;
    }
    m_runningGate.Release();
}

// ---- Notification events ----

void CWaveRTStream::Notify(ULONG kind, ULONG position) {
    UNREFERENCED_PARAMETER(position);
    // A count of 1 passes only end notifications, 2 passes every kind, and any other count passes
    // none.
    const bool wanted = (m_notificationCount == 1 && kind == kEnd) || m_notificationCount == 2;
    if (!wanted) return;
    KIRQL irql;
    // The spin lock lets Notify walk the list at DISPATCH_LEVEL while the port adds or removes
    // entries. KeSetEvent with Wait set to FALSE may be called at that level.
    KeAcquireSpinLock(&m_eventLock, &irql);
    for (PLIST_ENTRY link = m_events.Flink; link != &m_events; link = link->Flink) {
        PKEVENT event = CONTAINING_RECORD(link, EventEntry, link)->event;
        if (event != nullptr) KeSetEvent(event, kEventIncrement, FALSE);
    }
    KeReleaseSpinLock(&m_eventLock, irql);
}

bool CWaveRTStream::RemoveEvent(PKEVENT event) {
    EventEntry* found = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&m_eventLock, &irql);
    for (PLIST_ENTRY link = m_events.Flink; link != &m_events; link = link->Flink) {
        EventEntry* entry = CONTAINING_RECORD(link, EventEntry, link);
        if (entry->event == event) {
            RemoveEntryList(link);
            found = entry;
            break;
        }
    }
    KeReleaseSpinLock(&m_eventLock, irql);
    // The entry is freed after the lock is released. When nothing matched, deleting null does
    // nothing.
    delete found;
    return found != nullptr;
}

STDMETHODIMP_(NTSTATUS) CWaveRTStream::RegisterNotificationEvent(PKEVENT notificationEvent) {
    PAGED_CODE();
    // The entry is allocated before the duplicate check. On the duplicate path it is freed unused.
    auto* entry = new (g_driver.poolType, kDriverPoolTag) EventEntry{{}, notificationEvent};
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Registering an event twice takes it off the list.
    if (RemoveEvent(notificationEvent)) {
        delete entry;
        return STATUS_UNSUCCESSFUL;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_eventLock, &irql);
    // New entries go to the tail, so Notify signals events in the order they were registered.
    InsertTailList(&m_events, &entry->link);
    KeReleaseSpinLock(&m_eventLock, irql);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CWaveRTStream::UnregisterNotificationEvent(PKEVENT notificationEvent) {
    PAGED_CODE();
    // Returns STATUS_NOT_FOUND when the event is not listed, including an event that a second
    // registration already took off.
    return RemoveEvent(notificationEvent) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}
