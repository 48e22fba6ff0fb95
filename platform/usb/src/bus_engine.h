// The simulated bus behind sim::usb::Bus: devices, the host controller, the frame clock and the
// bus thread that exchanges isochronous packets and delivers asynchronous completions.
//
// Lock: m_lock (recursive, so that device handlers may call back into VirtualDevice) guards
// every device's state, the clock and the completion queue. IRPs are never completed with it
// held: completions go through the queue, or the dispatch routine completes after unlocking.
#pragma once

#include <deque>
#include <mutex>
#include <thread>

#include "device_state.h"
#include "frame_clock.h"
#include "sim/clock_wait.h"
#include "sim/usb_bus.h"

namespace sim::usb {

// What a URB handler decided; the IRP is completed with NtStatusForUsbd(usbd) unless pending.
struct UrbOutcome {
    USBD_STATUS usbd;
    bool pending;
};

class BusEngine {
public:
    explicit BusEngine(const BusOptions& options);
    ~BusEngine();

    DeviceState& Plug(const DeviceSpec& spec, std::shared_ptr<DeviceBehavior> behavior);

    // Lock held. The bus thread completes the IRP at DISPATCH_LEVEL, after everything queued
    // before it.
    void QueueCompletion(PIRP irp, NTSTATUS status, ULONG_PTR information);
    // Lock held: a URB that was pending finishes with this USBD status.
    void QueueUrbCompletion(PIRP irp, PURB urb, USBD_STATUS status);
    // Lock held: an isochronous transfer of an interface finished at bus time `endMicroframe`.
    // Until its completion routine has returned, the client still owns the transfer and the
    // interface counts as busy.
    void QueueIsochCompletion(DeviceState& device, UCHAR interfaceNumber, PIRP irp, PURB urb, USBD_STATUS status,
                              ULONGLONG endMicroframe);
    bool WaitForCompletions(std::chrono::milliseconds hangGuard);
    void AdvanceClock(ULONG frames);
    void StallCompletions(ULONG milliseconds);
    // The scheduling lead of a device's speed, in microframes.
    ULONGLONG LeadMicroframes(Speed speed) const {
        return speed == Speed::High ? m_options.highSpeedLeadMicroframes : m_options.fullSpeedLeadMicroframes;
    }
    // Lock held: runs the schedule up to the present (packets, device time, retirement), so
    // that a request sent now comes after everything the bus did before it.
    void CatchUp() { RunSchedule(m_clock.NowMicroframe()); }
    void ClockChanged() { m_changed.NotifyAll(); }

    // Lock held: a simulation wait until `done()`; false when the real-time hang guard passed
    // first (a thread that never returns, which virtual time cannot catch).
    template <class Condition>
    bool WaitUntil(std::unique_lock<std::recursive_mutex>& lock, Condition done, const char* what,
                   sim::clock::HangGuard hangGuard) {
        while (!done()) {
            if (m_changed.Wait(lock, sim::clock::kNever, what, hangGuard) == sim::clock::WaitResult::HangGuard) {
                return done();
            }
        }
        return true;
    }

    // Synthetic handles: never reused within a bus, so a stale one is recognised.
    PVOID NewHandle() { return reinterpret_cast<PVOID>(m_nextHandle += 0x10); }

    // Lock held: completes every pending transfer of the pipe (remaining packets get `status`)
    // through the queue, in order, and forgets the pipe's stream position.
    void FlushPipe(Pipe& pipe, USBD_STATUS status);
    void FlushDevice(DeviceState& device, USBD_STATUS status);

    std::recursive_mutex m_lock;
    FrameClock m_clock;
    ControllerIdentity m_identity;
    std::u16string m_controllerName;
    std::vector<std::unique_ptr<DeviceState>> m_devices;
    PDEVICE_OBJECT m_hostController = nullptr;
    std::vector<UCHAR> m_inPacket;  // what a device sends in one IN packet, before the host's buffer
    // Wakes the bus thread (new work, clock changes) and whoever waits for its progress.
    sim::clock::WaitQueue m_changed;

private:
    struct Completion {
        PIRP irp;
        NTSTATUS status;
        ULONG_PTR information;
        ULONGLONG dueMicroframe;  // not delivered before the clock reaches it
        DeviceState* isochDevice = nullptr;  // set for an isochronous transfer of an interface
        UCHAR interfaceNumber = 0;
    };

    // Lock held: when a completion of something that finished at `finished` may be delivered.
    ULONGLONG CompletionDue(ULONGLONG finished) const;
    bool CompletionsDueBy(ULONGLONG microframe) const {
        return !m_completions.empty() && m_completions.front().dueMicroframe <= microframe;
    }
    // Lock held: the next microframe at which the host may see something of the bus: the next
    // frame (device time), a completion falling due, or a transfer ending.
    ULONGLONG NextEventMicroframe(ULONGLONG nowMicroframe) const;

    void RunBusThread(sim::clock::ThreadRecord* record);
    // Lock held: interval by interval up to nowMicroframe (exclusive), exchanges the packets
    // of the interval and then ends it for every streaming device; then retires the transfers
    // whose last interval has passed.
    void RunSchedule(ULONGLONG nowMicroframe);
    ULONGLONG NextPacketMicroframe() const;  // ~0 when no packet waits
    ULONGLONG NextTransferEndMicroframe() const;  // ~0 when no transfer is on the schedule
    void ExchangePacketsAt(ULONGLONG microframe);
    void EndIntervalsAt(ULONGLONG microframe);
    void RetireFinished(ULONGLONG nowMicroframe);

    DRIVER_OBJECT m_busDriver{};
    DRIVER_EXTENSION m_busExtension{};
    ULONG_PTR m_nextHandle = 0x5B000000;
    std::deque<Completion> m_completions;
    ULONGLONG m_queued = 0;     // completions queued since the bus started
    ULONGLONG m_delivered = 0;  // completions delivered
    ULONGLONG m_processedMicroframe = 0;  // the schedule is processed up to here (exclusive)
    ULONGLONG m_stalledUntil = 0;         // microframe; no completion is delivered before it
    const BusOptions m_options;
    bool m_stopping = false;
    std::thread m_thread;
};

// What every device object of the bus carries in its extension.
struct BusExtension {
    BusEngine* bus;
    DeviceState* device;  // null for the host controller
};

// The dispatch routine of the bus driver object; it routes to the two below.
NTSTATUS DispatchBusDevice(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchPhysicalDevice(BusEngine& bus, DeviceState& device, PIRP irp);
NTSTATUS DispatchHostController(BusEngine& bus, PIRP irp);

// URB handlers, lock held. allowHold: a control request may be held pending by a fault rule.
UrbOutcome ExecuteUrb(BusEngine& bus, DeviceState& device, PIRP irp, PURB urb, bool allowHold);
UrbOutcome ControlTransfer(BusEngine& bus, DeviceState& device, PIRP irp, PURB urb, bool allowHold);
UrbOutcome SelectConfiguration(BusEngine& bus, DeviceState& device, PIRP irp, PURB urb, bool allowHold);
UrbOutcome SelectInterface(BusEngine& bus, DeviceState& device, PIRP irp, PURB urb, bool allowHold);
UrbOutcome PipeRequest(BusEngine& bus, DeviceState& device, PIRP irp, PURB urb, bool allowHold);
UrbOutcome IsochronousTransfer(BusEngine& bus, DeviceState& device, PIRP irp, PURB urb);
UrbOutcome BulkOrInterruptTransfer(BusEngine& bus, DeviceState& device, PURB urb);
// Exchanges packet `index` of the transfer with the device and fills its descriptor.
void ExchangeIsochPacket(BusEngine& bus, DeviceState& device, Pipe& pipe, Transfer& transfer, ULONG index);

// The transfer buffer of a URB: its virtual address, or its MDL mapped into system space.
// Pool memory that is paged (and not locked by the MDL), or too small for `length` bytes, is a
// bug check, as Driver Verifier's DMA checks make it.
PUCHAR TransferBufferOf(PVOID buffer, PMDL mdl, ULONG length, const char* call);

}  // namespace sim::usb
