#include "control/asio_requests.h"

#include "base/driver_globals.h"
#include "base/driver_settings.h"
#include "base/driver_trace.h"
#include "control/asio_format_query.h"
#include "control/asio_handle.h"
#include "control/asio_streaming.h"
#include "shared/asio_control.h"
#include "shared/sample_rates.h"

namespace {

constexpr ULONG kAnyHandleState = ~ULONG(0);
constexpr ULONG kValueBytes = sizeof(ULONG);
constexpr ULONG kFormatRecordBytes = sizeof(ASIO_FORMAT_RECORD);
// A USB string descriptor starts with bLength and bDescriptorType; the UTF-16 text follows.
constexpr ULONG kStringDescriptorHeaderBytes = 2;

using AsioRequestHandler = NTSTATUS (*)(AsioRequest* request);

// Whether a request may run once the device is gone: queries and giving back what a handle
// holds may; whatever would change the device's or the driver's state may not.
enum AsioRequestEffect : UCHAR { kQueriesOrUnwinds, kChangesState };

struct AsioRequestRow {
    ULONG code;
    AsioRequestEffect effect;
    ULONG requiredState;  // kAnyHandleState, or the one AsioHandleState the request starts from
    ULONG minimumIn;      // shorter input: STATUS_INVALID_PARAMETER
    ULONG minimumOut;     // shorter output: STATUS_BUFFER_TOO_SMALL
    AsioRequestHandler handler;
};

PrivateChannelHost* HostOf(const AsioRequest* request) { return request->handle->Host(); }
IAudioAdapter* InterfaceOf(const AsioRequest* request) { return request->handle->AdapterInterface(); }

// The u32 at the start of the input; the table has checked that it is there.
ULONG InputValue(const AsioRequest* request) {
    ULONG value;
    RtlCopyMemory(&value, request->buffer, sizeof value);
    return value;
}

void ReplyValues(AsioRequest* request, const ULONG* values, ULONG count) {
    RtlCopyMemory(request->buffer, values, count * kValueBytes);
    request->information = count * kValueBytes;
}

NTSTATUS ReplyValue(AsioRequest* request, ULONG value) {
    ReplyValues(request, &value, 1);
    return STATUS_SUCCESS;
}

// Gives back the device's exclusive flag and its client-present flag: the handle is no longer
// the device's ASIO client.
void GiveUpOwnership(CAsioHandle* handle) {
    PrivateChannelHost* host = handle->Host();
    host->GiveBackAsioExclusive();
    handle->SetState(kAsioHandleOpened);
    host->SetAsioClientPresent(false);
}

// ---- Device facts ----

NTSTATUS GetRateRange(AsioRequest* request) {
    ULONG range[2] = {0, 0};
    const NTSTATUS status = InterfaceOf(request)->GetRateRange(&range[0], &range[1]);
    if (!NT_SUCCESS(status)) return status;
    ReplyValues(request, range, 2);
    return STATUS_SUCCESS;
}

// Where a record's answer is kept for the rest of one request: one slot per sample type and rate
// of the rate table; kNoSlot for a rate outside it.
constexpr ULONG kRateCount = ARRAYSIZE(kBrk7SampleRates);
constexpr ULONG kAnswerSlots = 2 * kRateCount;
constexpr ULONG kNoSlot = kAnswerSlots;

ULONG AnswerSlot(USHORT sampleType, ULONG rate) {
    for (ULONG i = 0; i < kRateCount; ++i) {
        if (kBrk7SampleRates[i].hertz == rate) return (sampleType == BRK7_SAMPLE_TYPE_FLOAT ? kRateCount : 0) + i;
    }
    return kNoSlot;
}

void ClearAnswer(ASIO_FORMAT_RECORD* record) {
    record->playbackChannels = record->playbackBits = record->captureChannels = record->captureBits = 0;
}

// The records are answered in place; the reply needs room for as many records as came in. The
// device is asked at most once per sample type and rate of the table, however many records
// repeat them: a rate outside the table is one the driver never streams at, and is answered
// with zeros.
NTSTATUS QueryFormats(AsioRequest* request) {
    const ULONG count = request->inLength / kFormatRecordBytes;
    if (count > request->outLength / kFormatRecordBytes) return STATUS_BUFFER_TOO_SMALL;
    const ULONG waveFormat = g_driver.settings->WaveFormat();
    CUSBAudioCL& usbAudio = HostOf(request)->UsbAudio();
    ASIO_FORMAT_RECORD answers[kAnswerSlots];
    bool answered[kAnswerSlots] = {};
    for (ULONG i = 0; i < count; ++i) {
        PUCHAR slot = request->buffer + i * kFormatRecordBytes;
        ASIO_FORMAT_RECORD record;
        RtlCopyMemory(&record, slot, sizeof record);
        if (record.sampleType != BRK7_SAMPLE_TYPE_INTEGER && record.sampleType != BRK7_SAMPLE_TYPE_FLOAT) {
            return STATUS_INVALID_PARAMETER;
        }
        const ULONG answer = AnswerSlot(record.sampleType, record.sampleRate);
        if (answer == kNoSlot) {
            ClearAnswer(&record);
        } else if (answered[answer]) {
            record = answers[answer];
        } else {
            const NTSTATUS status = QueryAsioFormat(usbAudio, waveFormat, &record);
            if (status == STATUS_NO_MATCH) {
                ClearAnswer(&record);
            } else if (!NT_SUCCESS(status)) {
                BRK7_TRACE_ERROR(500, "format query %u (type %u, %u Hz) failed: 0x%08X", i, record.sampleType,
                                 record.sampleRate, ULONG(status));
                return status;
            }
            answers[answer] = record;
            answered[answer] = true;
        }
        RtlCopyMemory(slot, &record, sizeof record);
    }
    request->information = count * kFormatRecordBytes;
    return STATUS_SUCCESS;
}

NTSTATUS GetSampleRate(AsioRequest* request) {
    ULONG rate = 0;
    const NTSTATUS status = InterfaceOf(request)->GetSampleRate(&rate);
    if (!NT_SUCCESS(status)) return status;
    return ReplyValue(request, rate);
}

NTSTATUS GetDsdSupport(AsioRequest* request) { return ReplyValue(request, HostOf(request)->IsDsdCapable() ? 1 : 0); }

// The count of characters, as many whole characters as fit after it, and a 16-bit zero; a cut
// string still returns what fitted.
NTSTATUS GetSerialNumber(AsioRequest* request) {
    const CUSBString& serial = HostOf(request)->SerialNumber();
    const ULONG characters = serial.CharacterCount();
    const ULONG textBytes = characters * sizeof(WCHAR);
    const ULONG room = request->outLength - BRK7_SERIAL_REPLY_MINIMUM_BYTES;
    const ULONG copied = textBytes < room ? textBytes : room;
    PUCHAR reply = request->buffer;
    RtlZeroMemory(reply, copied + BRK7_SERIAL_REPLY_MINIMUM_BYTES);
    RtlCopyMemory(reply, &characters, sizeof characters);
    if (copied != 0) {
        RtlCopyMemory(reply + BRK7_SERIAL_REPLY_HEADER_BYTES, serial.Descriptor() + kStringDescriptorHeaderBytes,
                      copied);
    }
    const USHORT terminator = 0;
    RtlCopyMemory(reply + BRK7_SERIAL_REPLY_HEADER_BYTES + (copied & ~ULONG(1)), &terminator, sizeof terminator);
    request->information = copied + BRK7_SERIAL_REPLY_MINIMUM_BYTES;
    return copied < textBytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS GetBusSpeed(AsioRequest* request) {
    const bool highSpeed = HostOf(request)->UsbAudio().IsHighSpeed();
    return ReplyValue(request, highSpeed ? BRK7_BUS_SPEED_HIGH : BRK7_BUS_SPEED_FULL);
}

NTSTATUS GetCapturePackets(AsioRequest* request) { return ReplyValue(request, g_driver.performance.param3); }

// ---- Settings ----

// Without a fixed rate the device only remembers the rate for its next start; otherwise the
// adapter changes the clock and registers its filter anew.
NTSTATUS SetSampleRate(AsioRequest* request) {
    const ULONG rate = InputValue(request);
    // The client's rings were built for the rate it prepared: a running stream stops first.
    StopAsioStreaming(HostOf(request));
    ULONG current = 0;
    const NTSTATUS status = InterfaceOf(request)->GetSampleRate(&current);
    if (!NT_SUCCESS(status)) return status;
    if (current != 0) return InterfaceOf(request)->SetSampleRate(rate);
    return HostOf(request)->SetPendingSampleRate(rate);
}

NTSTATUS GetWaveFormat(AsioRequest* request) { return ReplyValue(request, g_driver.settings->WaveFormat()); }

// Lock order: the settings mutex (held by the caller), then the pipe-user mutex of every
// adapter in list order; they are released in reverse order. No adapter may have a pipe user
// while the format changes under it.
NTSTATUS ChangeWaveFormatLocked(CDriverSettings* settings, ULONG value) {
    PLIST_ENTRY head = &settings->m_adapters;
    PLIST_ENTRY lastLocked = head;
    NTSTATUS status = STATUS_SUCCESS;
    for (PLIST_ENTRY link = head->Flink; link != head; link = link->Flink) {
        PrivateChannelHost* host = PrivateChannelHost::FromSettingsLink(link);
        host->LockPipeUsers();
        lastLocked = link;
        if (host->HasPipeUsersLocked()) {
            status = STATUS_DEVICE_BUSY;
            break;
        }
    }
    if (NT_SUCCESS(status)) {
        settings->StoreWaveFormatLocked(value);
        for (PLIST_ENTRY link = head->Flink; link != head; link = link->Flink) {
            PrivateChannelHost::FromSettingsLink(link)->ApplyWaveFormat(value);
        }
    }
    for (PLIST_ENTRY link = lastLocked; link != head; link = link->Blink) {
        PrivateChannelHost::FromSettingsLink(link)->UnlockPipeUsers();
    }
    return status;
}

NTSTATUS SetWaveFormat(AsioRequest* request) {
    const ULONG value = InputValue(request);
    if (value != kSampleTypeIntegerPcm && value != kSampleTypeIeeeFloat) return STATUS_INVALID_PARAMETER;
    CDriverSettings* settings = g_driver.settings;
    settings->Lock();
    const NTSTATUS status = value == settings->WaveFormatLocked() ? STATUS_SUCCESS : ChangeWaveFormatLocked(settings, value);
    settings->Unlock();
    return status;
}

// ---- Ownership ----

NTSTATUS Acquire(AsioRequest* request) {
    PrivateChannelHost* host = HostOf(request);
    if (!host->TryTakeAsioExclusive()) return STATUS_DEVICE_BUSY;
    request->handle->SetState(kAsioHandleAcquired);
    host->SetAsioClientPresent(true);
    return STATUS_SUCCESS;
}

NTSTATUS Release(AsioRequest* request) {
    GiveUpOwnership(request->handle);
    return STATUS_SUCCESS;
}

// ---- Diagnostics and driver-wide overrides ----

NTSTATUS Nop(AsioRequest*) { return STATUS_SUCCESS; }

NTSTATUS InjectCaptureError(AsioRequest*) {
    InterlockedExchange(&g_driver.injectCaptureError, 1);
    return STATUS_SUCCESS;
}

NTSTATUS InjectPlaybackError(AsioRequest*) {
    InterlockedExchange(&g_driver.injectPlaybackError, 1);
    return STATUS_SUCCESS;
}

NTSTATUS SetLatencyFrames(AsioRequest* request) {
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&g_driver.latencyOverride), LONG(InputValue(request)));
    return STATUS_SUCCESS;
}

NTSTATUS SetFifoPrefill(AsioRequest* request) {
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&g_driver.fifoPrefillOverride), LONG(InputValue(request)));
    return STATUS_SUCCESS;
}

const AsioRequestRow kAsioRequests[] = {
    {IOCTL_ASIO_GET_RATE_RANGE, kQueriesOrUnwinds, kAnyHandleState, 0, 2 * kValueBytes, GetRateRange},
    {IOCTL_ASIO_QUERY_FORMATS, kQueriesOrUnwinds, kAnyHandleState, 0, 0, QueryFormats},
    {IOCTL_ASIO_GET_SAMPLE_RATE, kQueriesOrUnwinds, kAnyHandleState, 0, kValueBytes, GetSampleRate},
    {IOCTL_ASIO_SET_SAMPLE_RATE, kChangesState, kAnyHandleState, kValueBytes, 0, SetSampleRate},
    {IOCTL_ASIO_GET_DSD_SUPPORT, kQueriesOrUnwinds, kAnyHandleState, 0, kValueBytes, GetDsdSupport},
    {IOCTL_ASIO_GET_SERIAL_NUMBER, kQueriesOrUnwinds, kAnyHandleState, 0, BRK7_SERIAL_REPLY_MINIMUM_BYTES, GetSerialNumber},
    {IOCTL_ASIO_GET_BUS_SPEED, kQueriesOrUnwinds, kAnyHandleState, 0, kValueBytes, GetBusSpeed},
    {IOCTL_ASIO_GET_WAVE_FORMAT, kQueriesOrUnwinds, kAnyHandleState, 0, kValueBytes, GetWaveFormat},
    {IOCTL_ASIO_SET_WAVE_FORMAT, kChangesState, kAnyHandleState, kValueBytes, 0, SetWaveFormat},
    {IOCTL_ASIO_ACQUIRE, kChangesState, kAsioHandleOpened, 0, 0, Acquire},
    {IOCTL_ASIO_PREPARE, kChangesState, kAsioHandleAcquired, sizeof(ASIO_PREPARE_REQUEST), sizeof(ASIO_PREPARE_REPLY),
     PrepareStreaming},
    {IOCTL_ASIO_START, kChangesState, kAsioHandlePrepared, 0, 0, StartStreaming},
    {IOCTL_ASIO_STOP, kQueriesOrUnwinds, kAsioHandleRunning, 0, 0, StopStreaming},
    {IOCTL_ASIO_UNPREPARE, kQueriesOrUnwinds, kAsioHandlePrepared, 0, 0, UnprepareStreaming},
    {IOCTL_ASIO_RELEASE, kQueriesOrUnwinds, kAsioHandleAcquired, 0, 0, Release},
    {IOCTL_ASIO_GET_CAPTURE_PACKETS, kQueriesOrUnwinds, kAnyHandleState, 0, kValueBytes, GetCapturePackets},
    {IOCTL_ASIO_NOP, kQueriesOrUnwinds, kAnyHandleState, 0, 0, Nop},
    {IOCTL_ASIO_GET_RESET_FLAG, kQueriesOrUnwinds, kAnyHandleState, 0, kValueBytes, GetResetFlag},
    {IOCTL_ASIO_FIFO_READY, kChangesState, kAsioHandleRunning, 0, 0, OpenFifoGates},
    {IOCTL_ASIO_GET_POSITION, kQueriesOrUnwinds, kAsioHandleRunning, 0, 0, GetStreamPosition},
    {IOCTL_ASIO_SET_CLIENT_POSITION, kChangesState, kAsioHandleRunning, kValueBytes, 0, SetClientPosition},
    {IOCTL_ASIO_INJECT_CAPTURE_ERROR, kChangesState, kAnyHandleState, 0, 0, InjectCaptureError},
    {IOCTL_ASIO_INJECT_PLAYBACK_ERROR, kChangesState, kAnyHandleState, 0, 0, InjectPlaybackError},
    {IOCTL_ASIO_SET_LATENCY_FRAMES, kChangesState, kAnyHandleState, kValueBytes, 0, SetLatencyFrames},
    {IOCTL_ASIO_SET_FIFO_PREFILL, kChangesState, kAnyHandleState, kValueBytes, 0, SetFifoPrefill},
};

}  // namespace

NTSTATUS RunAsioRequest(ULONG code, AsioRequest* request) {
    PAGED_CODE();
    for (const AsioRequestRow& row : kAsioRequests) {
        if (row.code != code) continue;
        if (row.effect == kChangesState && request->handle->Host()->IsUnplugged()) return STATUS_DELETE_PENDING;
        if (row.requiredState != kAnyHandleState && request->handle->State() != row.requiredState) {
            return STATUS_UNSUCCESSFUL;
        }
        if (request->inLength < row.minimumIn) return STATUS_INVALID_PARAMETER;
        if (request->outLength < row.minimumOut) return STATUS_BUFFER_TOO_SMALL;
        return row.handler(request);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

void UnwindAsioHandle(CAsioHandle* handle) {
    PAGED_CODE();
    UnwindStreaming(handle);
    if (handle->State() == kAsioHandleAcquired) GiveUpOwnership(handle);
}
