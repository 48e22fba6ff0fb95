// Ten virtual minutes of 48 kHz duplex streaming on a catalogue device, kept going by a host
// that resubmits from its completion routines: the device plays the test signal without a
// discontinuity, capture arrives without one, and the run ends at the virtual moment the last
// frame played, whatever the wall time it took (printed for information).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bus_host.h"
#include "km/io.h"
#include "km/pool.h"
#include "sim/audio_catalogue.h"
#include "sim/audio_test_signal.h"
#include "sim/clock.h"
#include "sim/stream_checker.h"

namespace sim::audio::testing {
namespace {

constexpr UCHAR kPlaybackInterface = 1;
constexpr UCHAR kCaptureInterface = 2;
constexpr UCHAR kPlaybackEndpoint = 0x01;
constexpr UCHAR kCaptureEndpoint = 0x82;
constexpr UCHAR kClock = 0x29;
constexpr ULONG kRate = 48000;
constexpr SignalFormat kStereo24{2, 24, 4};
constexpr ULONG kFrameBytes = 8;
constexpr ULONG kPacketsPerTransfer = 8;  // 1 ms at high speed
constexpr ULONG kFramesPerPacket = kRate / 8000;
constexpr ULONG kTransfersInFlight = 4;   // per direction
constexpr ULONG kTag = 0x6D727453;        // "Strm"
// ThreadSanitizer makes the device model's per-microframe work about forty times slower: it
// streams one virtual minute, which still takes longer than ten do in the plain build.
#if defined(__SANITIZE_THREAD__)
constexpr ULONGLONG kSeconds = 60;
#else
constexpr ULONGLONG kSeconds = 600;
#endif

// One direction's transfers, each resubmitted by its completion routine at DISPATCH_LEVEL until
// the stream stops: the bus thread alone keeps the stream going, as it would on a real machine.
class ResubmittingStream {
public:
    // An IN stream feeds what it captured into `capture`; an OUT stream sends the test signal.
    ResubmittingStream(BusHost& host, UCHAR endpoint, StreamChecker* capture = nullptr)
        : m_host(host), m_pipe(host.Pipe(endpoint)), m_in((endpoint & 0x80) != 0), m_capture(capture) {
        m_packetRoom = m_in ? m_pipe.MaximumPacketSize : kFramesPerPacket * kFrameBytes;
        for (ULONG i = 0; i < kTransfersInFlight; ++i) {
            auto transfer = std::make_unique<Transfer>();
            transfer->owner = this;
            transfer->buffer.resize(size_t(kPacketsPerTransfer) * m_packetRoom);
            const SIZE_T urbBytes = GET_ISO_URB_SIZE(kPacketsPerTransfer);
            transfer->urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, urbBytes, kTag));
            transfer->irp = IoAllocateIrp(m_host.Pdo()->StackSize, FALSE);
            m_transfers.push_back(std::move(transfer));
        }
    }
    ~ResubmittingStream() {
        for (auto& transfer : m_transfers) {
            ExFreePool(transfer->urb);
            IoFreeIrp(transfer->irp);
        }
    }

    void Start() {
        m_inFlight = kTransfersInFlight;
        for (auto& transfer : m_transfers) Submit(*transfer);
    }
    // The routines stop resubmitting; true once every transfer came back.
    bool Stop() {
        m_stopping = true;
        return clock::RunUntil([this] { return m_inFlight.load() == 0; }, std::chrono::seconds(1));
    }
    ULONG Failures() const { return m_failures.load(); }

private:
    struct Transfer {
        ResubmittingStream* owner;
        PIRP irp;
        PURB urb;
        std::vector<UCHAR> buffer;
    };

    void Submit(Transfer& transfer) {
        memset(transfer.urb, 0, GET_ISO_URB_SIZE(kPacketsPerTransfer));
        _URB_ISOCH_TRANSFER& request = transfer.urb->UrbIsochronousTransfer;
        request.Hdr.Length = USHORT(GET_ISO_URB_SIZE(kPacketsPerTransfer));
        request.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        request.PipeHandle = m_pipe.PipeHandle;
        request.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | (m_in ? USBD_TRANSFER_DIRECTION_IN : 0);
        request.TransferBuffer = transfer.buffer.data();
        request.TransferBufferLength = ULONG(transfer.buffer.size());
        request.NumberOfPackets = kPacketsPerTransfer;
        for (ULONG k = 0; k < kPacketsPerTransfer; ++k) request.IsoPacket[k].Offset = k * m_packetRoom;
        if (!m_in) {
            for (size_t at = 0; at < transfer.buffer.size(); at += 4) {
                const ULONGLONG frame = m_nextSignalFrame + at / kFrameBytes;
                WriteContainer(&transfer.buffer[at], 4, CaptureSample(frame, UCHAR(at / 4 % 2), 24, 4));
            }
            m_nextSignalFrame += transfer.buffer.size() / kFrameBytes;
        }
        IoReuseIrp(transfer.irp, STATUS_SUCCESS);
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(transfer.irp);
        stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        stack->Parameters.Others.Argument1 = transfer.urb;
        IoSetCompletionRoutine(transfer.irp, Completed, &transfer, TRUE, TRUE, TRUE);
        IoCallDriver(m_host.Pdo(), transfer.irp);
    }

    void Captured(const Transfer& transfer) {
        const _URB_ISOCH_TRANSFER& request = transfer.urb->UrbIsochronousTransfer;
        LONG samples[2 * 64];
        for (ULONG k = 0; k < kPacketsPerTransfer; ++k) {
            const USBD_ISO_PACKET_DESCRIPTOR& packet = request.IsoPacket[k];
            const ULONG frames = std::min<ULONG>(packet.Length / kFrameBytes, 64);
            for (ULONG i = 0; i < frames * 2; ++i) samples[i] = ReadContainer(&transfer.buffer[packet.Offset + i * 4], 4);
            m_capture->Feed(samples, frames, ULONGLONG(request.StartFrame) * 8 + k);
        }
    }

    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto& transfer = *static_cast<Transfer*>(context);
        ResubmittingStream& self = *transfer.owner;
        if (!NT_SUCCESS(irp->IoStatus.Status)) ++self.m_failures;
        if (self.m_in) self.Captured(transfer);
        if (self.m_stopping) {
            --self.m_inFlight;
        } else {
            self.Submit(transfer);
        }
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    BusHost& m_host;
    const USBD_PIPE_INFORMATION m_pipe;
    const bool m_in;
    StreamChecker* const m_capture;
    ULONG m_packetRoom = 0;
    ULONGLONG m_nextSignalFrame = 0;  // touched by one completion routine at a time
    std::vector<std::unique_ptr<Transfer>> m_transfers;
    std::atomic<bool> m_stopping{false};
    std::atomic<ULONG> m_inFlight{0};
    std::atomic<ULONG> m_failures{0};
};

TEST(VirtualTimeStreaming, MinutesOfDuplexStreamingPlayAndCaptureWithoutADiscontinuity) {
    constexpr ULONGLONG kFrames = ULONGLONG(kRate) * kSeconds;
    const auto wallStart = std::chrono::steady_clock::now();
    clock::VirtualClock clock;
    usb::BusOptions options;
    options.frameClockOffsetPpm = 250;  // the performance counter is not the bus clock
    BusHost host(FindProfile("hs-implicit-data-2.0")->profile, options);
    std::vector<UCHAR> rate = {UCHAR(kRate), UCHAR(kRate >> 8), UCHAR(kRate >> 16), UCHAR(kRate >> 24)};
    ASSERT_TRUE(NT_SUCCESS(host.Control(0x21, 0x01, 0x0100, kClock << 8, rate)));
    ASSERT_TRUE(NT_SUCCESS(host.SelectAlternate(kPlaybackInterface, 1)));
    ASSERT_TRUE(NT_SUCCESS(host.SelectAlternate(kCaptureInterface, 1)));
    StreamChecker played(kStereo24);
    StreamChecker captured(kStereo24);
    host.Audio().SetPlaybackObserver(kPlaybackInterface, played.Observer());
    ResubmittingStream playback(host, kPlaybackEndpoint);
    ResubmittingStream capture(host, kCaptureEndpoint, &captured);
    playback.Start();
    capture.Start();

    const auto allPlayed = [&] { return played.FramesFed() >= kFrames; };
    ASSERT_TRUE(clock::RunUntil(allPlayed, std::chrono::seconds(kSeconds + 60)));
    host.Audio().SetPlaybackObserver(kPlaybackInterface, nullptr);
    // The device plays from the first packet, two frames after the start (an idle stream's
    // scheduling lead), once 1 ms of audio has arrived (its start fill): the last frame ends 24
    // microframes later than the streamed length of bus time after the start, and a microframe
    // lasts 1250 ticks of 100 ns x (1 + 250 / 10^6).
    constexpr ULONGLONG kMicroframes = kSeconds * 8000 + 24;
    constexpr LONGLONG kTicks = LONGLONG((kMicroframes * 1250 * 1000250 + 999999) / 1000000);
    EXPECT_EQ(clock.Elapsed().count(), kTicks * 100);
    ASSERT_TRUE(playback.Stop());
    ASSERT_TRUE(capture.Stop());
    EXPECT_EQ(playback.Failures() + capture.Failures(), 0u);
    EXPECT_TRUE(played.Locked());
    EXPECT_EQ(played.FirstSignalFrame(), 0u);
    for (const StreamEvent& event : played.Events()) {
        ADD_FAILURE() << "played: discontinuity of kind " << int(event.kind) << " at frame " << event.position
                      << ", bus microframe " << event.busMicroframe << ", " << event.frames << " frames";
    }
    EXPECT_TRUE(captured.Locked());
    for (const StreamEvent& event : captured.Events()) {
        ADD_FAILURE() << "captured: discontinuity of kind " << int(event.kind) << " at frame " << event.position
                      << ", bus microframe " << event.busMicroframe << ", " << event.frames << " frames";
    }
    // Capture delivers in whole transfers: at most the transfers in flight short of the end.
    EXPECT_GE(captured.FramesFed(), kFrames - kTransfersInFlight * kPacketsPerTransfer * (kFramesPerPacket + 1));

    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    printf("[   INFO   ] %llu virtual seconds of 48 kHz duplex streaming took %.1f s of wall time\n",
           static_cast<unsigned long long>(kSeconds), wallSeconds);
    RecordProperty("wall_seconds", std::to_string(wallSeconds));
}

}  // namespace
}  // namespace sim::audio::testing
