/*
 * Implements the engine behind sim::usb::Bus: it creates the host controller device object and one
 * PDO per plugged device, keeps a queue of IRP completions each with a due microframe, and runs a
 * bus thread that brings the schedule up to the present and delivers due completions at
 * DISPATCH_LEVEL. The recursive m_lock guards this state, and m_changed wakes the bus thread and
 * any waiter when completions are queued or delivered or the clock moves. The counters m_queued
 * and m_delivered let waits tell when everything queued so far has arrived. Destruction flushes
 * the devices, stops the thread and only then deletes the device objects.
 */
#include "bus_engine.h"

#include <atomic>
#include <string>

#include "km/irql.h"
#include "km/mdl.h"
#include "sim/pool_control.h"
#include "sim/runtime.h"
#include "usbd_status.h"

namespace sim::usb {
namespace {

// Wall-clock limit for AdvanceClock's wait before it bug checks; it holds in virtual time too.
constexpr auto kAdvanceHangGuard = std::chrono::seconds(120);
// No controller's frame clock is off by more than this; it also keeps the clock's arithmetic
// meaningful.
constexpr LONG kMaxFrameClockOffsetPpm = 100000;
// Process-wide so that generated controller names differ across buses; atomic so concurrent
// constructions each get their own number.
std::atomic<ULONG> g_nextControllerNumber{0};

// A given name is used as is; a duplicate makes IoCreateDevice fail and the constructor bug
// checks. A number is consumed only for generated names: "\Device\USBFDO-0", then "-1", and so on.
std::u16string ControllerNameFor(const ControllerIdentity& identity) {
    if (!identity.deviceName.empty()) return identity.deviceName;
    const std::string name = "\\Device\\USBFDO-" + std::to_string(g_nextControllerNumber++);
    // Widening char by char is exact because the generated name is ASCII.
    return std::u16string(name.begin(), name.end());
}

}  // namespace

// Prefers the virtual buffer over the MDL and returns null when neither is given. Memory that is
// not a pool block (stack, static) is returned without checks.
PUCHAR TransferBufferOf(PVOID buffer, PMDL mdl, ULONG length, const char* call) {
    PUCHAR data = nullptr;
    bool locked = false;
    if (buffer != nullptr) {
        data = static_cast<PUCHAR>(buffer);
    } else if (mdl != nullptr) {
        data = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, 0));
        // Only an MDL can vouch for locked pages; a plain pointer into paged pool always bug
        // checks.
        locked = (mdl->MdlFlags & MDL_PAGES_LOCKED) != 0;
    }
    // The controller reads and writes the buffer at any moment, at any IRQL: pool memory has to
    // be non-paged (or locked by its MDL), and the transfer must lie within its block.
    sim::pool::BlockInfo block;
    if (data == nullptr || !sim::pool::FindBlock(data, block)) return data;
    // Bit 0 of the pool type marks paged pool.
    if ((block.type & 1) != 0 && !locked) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(data), block.type, length,
                      "%s with a transfer buffer %p in paged pool: the controller needs non-paged memory",
                      call, static_cast<void*>(data));
    }
    const auto* end = static_cast<const UCHAR*>(block.base) + block.size;
    // end - data is the room left in the block: a 64-byte block with data at offset 48 leaves 16
    // bytes, so a 32-byte transfer bug checks.
    if (ULONG_PTR(end - data) < length) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(data), ULONG_PTR(block.size), length,
                      "%s with a transfer buffer %p of %lu bytes that runs past the end of its pool "
                      "block (%zu bytes at %p)", call, static_cast<void*>(data), static_cast<unsigned long>(length),
                      size_t(block.size), block.base);
    }
    return data;
}

BusEngine::BusEngine(const BusOptions& options)
    : m_clock(options.firstFrame, options.clockRunning, options.frameClockOffsetPpm),
      m_identity(options.controller),
      m_controllerName(ControllerNameFor(options.controller)),
      m_options(options) {
    // The device objects and the bus thread are created here, which needs PASSIVE_LEVEL.
    sim::RequireIrql(PASSIVE_LEVEL, "sim::usb::Bus");
    const LONG ppm = options.frameClockOffsetPpm;
    if (ppm < -kMaxFrameClockOffsetPpm || ppm > kMaxFrameClockOffsetPpm) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(ppm), 0, 0,
                      "sim::usb::Bus with a frame clock offset of %d ppm; it lies within +-%d ppm", int(ppm),
                      int(kMaxFrameClockOffsetPpm));
    }
    // Every major function of the controller and of each PDO goes to DispatchBusDevice; the device
    // pointer in BusExtension (null for the controller) tells them apart.
    m_busDriver.DriverExtension = &m_busExtension;
    m_busExtension.DriverObject = &m_busDriver;
    for (PDRIVER_DISPATCH& dispatch : m_busDriver.MajorFunction) dispatch = DispatchBusDevice;
    // UNICODE_STRING lengths count bytes, without a terminator.
    UNICODE_STRING name{USHORT(m_controllerName.size() * sizeof(WCHAR)),
                        USHORT(m_controllerName.size() * sizeof(WCHAR)), m_controllerName.data()};
    if (!NT_SUCCESS(IoCreateDevice(&m_busDriver, sizeof(BusExtension), &name, FILE_DEVICE_BUS_EXTENDER, 0,
                                   FALSE, &m_hostController))) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                      "sim::usb::Bus: the host controller device name is already in use");
    }
    *static_cast<BusExtension*>(m_hostController->DeviceExtension) = {this, nullptr};
    // Until this flag is cleared the object cannot be opened or attached to.
    m_hostController->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    // The schedule starts at the present, so frames before construction are never processed.
    m_processedMicroframe = m_clock.NowMicroframe();
    // The thread is announced to the simulation clock before it starts and registers itself
    // through EnterThread as it runs.
    m_thread = std::thread([this](sim::clock::ThreadRecord* record) { RunBusThread(record); },
                           sim::clock::AnnounceThread("bus thread"));
}

BusEngine::~BusEngine() {
    {
        // Under the lock, each device is marked gone and its pending work is queued as
        // DEVICE_GONE; m_stopping then makes the bus thread deliver every remaining completion
        // regardless of its due time, and exit.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        for (auto& device : m_devices) {
            device->connected = false;
            FlushDevice(*device, USBD_STATUS_DEVICE_GONE);
        }
        m_stopping = true;
        m_changed.NotifyAll();
    }
    // Joining first ensures no completion routine still runs when the device objects are deleted.
    m_thread.join();
    for (auto& device : m_devices) {
        if (device->physicalDevice->AttachedDevice != nullptr) {
            sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(device->physicalDevice), 0, 0,
                          "sim::usb::Bus destroyed while a driver is still attached to the PDO %p: "
                          "remove the device first (declare the bus before the pnp manager)",
                          static_cast<void*>(device->physicalDevice));
        }
        IoDeleteDevice(device->physicalDevice);
    }
    IoDeleteDevice(m_hostController);
}

// The device state and its PDO are fully built before the device joins m_devices under the lock,
// so the bus thread never sees a half-built device; the unique_ptr keeps the returned reference
// stable.
DeviceState& BusEngine::Plug(const DeviceSpec& spec, std::shared_ptr<DeviceBehavior> behavior) {
    sim::RequireIrql(PASSIVE_LEVEL, "sim::usb::Bus::Plug");
    auto device = std::make_unique<DeviceState>();
    device->bus = this;
    device->descriptors = BuildDescriptors(spec);
    device->speed = spec.speed;
    device->languages = spec.languages;
    device->strings = spec.strings;
    device->behavior = std::move(behavior);
    if (!NT_SUCCESS(IoCreateDevice(&m_busDriver, sizeof(BusExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                   FILE_DEVICE_SECURE_OPEN, FALSE, &device->physicalDevice))) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                      "sim::usb::Bus::Plug could not create the physical device object");
    }
    *static_cast<BusExtension*>(device->physicalDevice->DeviceExtension) = {this, device.get()};
    device->physicalDevice->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    device->handle = std::make_unique<VirtualDevice>(*this, *device);
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_devices.push_back(std::move(device));
    return *m_devices.back();
}

// Example with 8 microframes per frame, latency 3 and batches of 2 frames (16 microframes):
// finished 20 gives 23, rounded up to 32; then the result is raised to the last queued due time
// and to the end of any stall.
ULONGLONG BusEngine::CompletionDue(ULONGLONG finished) const {
    ULONGLONG due = finished + m_options.completionLatencyMicroframes;
    const ULONGLONG batch = ULONGLONG(m_options.completionBatchFrames) * kMicroframesPerFrame;
    if (batch != 0) due = (due + batch - 1) / batch * batch;
    // Never before an earlier completion: delivery stays in queue order.
    if (!m_completions.empty()) due = std::max(due, m_completions.back().dueMicroframe);
    return std::max(due, m_stalledUntil);
}

void BusEngine::StallCompletions(ULONG milliseconds) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // A frame lasts 1 ms, so milliseconds times microframes per frame gives the stall in
    // microframes.
    m_stalledUntil = m_clock.NowMicroframe() + ULONGLONG(milliseconds) * kMicroframesPerFrame;
    // Completions already queued are pushed back as well; taking the max keeps their due times in
    // queue order.
    for (Completion& completion : m_completions) completion.dueMicroframe = std::max(completion.dueMicroframe, m_stalledUntil);
    m_changed.NotifyAll();
}

// Touches the queue without locking; callers hold m_lock.
void BusEngine::QueueCompletion(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    m_completions.push_back({irp, status, information, CompletionDue(m_clock.NowMicroframe())});
    ++m_queued;
    m_changed.NotifyAll();
}

void BusEngine::QueueUrbCompletion(PIRP irp, PURB urb, USBD_STATUS status) {
    urb->UrbHeader.Status = status;
    QueueCompletion(irp, NtStatusForUsbd(status), 0);
}

void BusEngine::QueueIsochCompletion(DeviceState& device, UCHAR interfaceNumber, PIRP irp, PURB urb,
                                     USBD_STATUS status, ULONGLONG endMicroframe) {
    urb->UrbHeader.Status = status;
    // Counted from the transfer's end, or from now if that comes first, as for a transfer cut
    // short. This overwrites the due time QueueCompletion computed from now.
    const ULONGLONG due = CompletionDue(std::min(endMicroframe, m_clock.NowMicroframe()));
    QueueCompletion(irp, NtStatusForUsbd(status), 0);
    m_completions.back().dueMicroframe = due;
    m_completions.back().isochDevice = &device;
    m_completions.back().interfaceNumber = interfaceNumber;
    // Counts this interface's completions queued but not yet delivered; the bus thread decrements
    // it after IoCompleteRequest.
    ++device.transfersInCompletion[interfaceNumber];
}

void BusEngine::RunBusThread(sim::clock::ThreadRecord* record) {
    sim::clock::EnterThread(record);
    std::unique_lock<std::recursive_mutex> lock(m_lock);
    for (;;) {
        RunSchedule(m_clock.NowMicroframe());
        const ULONGLONG now = m_clock.NowMicroframe();
        if (CompletionsDueBy(now) || (m_stopping && !m_completions.empty())) {
            std::deque<Completion> batch;
            // The queue's due times never decrease, so popping from the front while the front is
            // due takes exactly the due ones.
            while (CompletionsDueBy(now) || (m_stopping && !m_completions.empty())) {
                batch.push_back(m_completions.front());
                m_completions.pop_front();
            }
            // Completion routines run without the bus lock, so other threads can submit and wait
            // while they run.
            lock.unlock();
            {
                // Completion routines run at DISPATCH_LEVEL, as after a controller interrupt.
                sim::ScopedIrql dispatch(DISPATCH_LEVEL);
                for (const Completion& completion : batch) {
                    completion.irp->IoStatus.Status = completion.status;
                    completion.irp->IoStatus.Information = completion.information;
                    IoCompleteRequest(completion.irp, IO_NO_INCREMENT);
                }
            }
            lock.lock();
            for (const Completion& completion : batch) {
                if (completion.isochDevice != nullptr) --completion.isochDevice->transfersInCompletion[completion.interfaceNumber];
            }
            m_delivered += batch.size();
            m_changed.NotifyAll();
            // Goes round again so that requests submitted by the completion routines are scheduled
            // at once.
            continue;
        }
        m_changed.NotifyAll();
        if (m_stopping) break;
        bool busy = !m_completions.empty();
        // With nothing pending and no streaming interface there is no event to wait for, so the
        // thread sleeps until notified (a submission, a clock change or stop).
        for (const auto& device : m_devices) busy = busy || device->PendingTransfers() != 0 || device->Streaming();
        if (busy && m_clock.Running()) {
            m_changed.Wait(lock, m_clock.TimeOfMicroframe(NextEventMicroframe(now)), "bus thread: the next bus event");
        } else {
            m_changed.Wait(lock, sim::clock::kNever, "bus thread: no transfer and no streaming interface");
        }
    }
    lock.unlock();
    sim::clock::LeaveThread();
}

// The next frame boundary (now 21 gives 24 with 8 microframes per frame), or earlier if the front
// completion or a transfer end is due sooner; only the front is checked because due times are in
// queue order.
ULONGLONG BusEngine::NextEventMicroframe(ULONGLONG nowMicroframe) const {
    ULONGLONG next = (nowMicroframe / kMicroframesPerFrame + 1) * kMicroframesPerFrame;
    if (!m_completions.empty() && m_completions.front().dueMicroframe > nowMicroframe) {
        next = std::min(next, m_completions.front().dueMicroframe);
    }
    return std::min(next, NextTransferEndMicroframe());
}

bool BusEngine::WaitForCompletions(std::chrono::milliseconds hangGuard) {
    std::unique_lock<std::recursive_mutex> lock(m_lock);
    // Only completions queued before the call are waited for.
    const ULONGLONG target = m_queued;
    return WaitUntil(lock, [&] { return m_delivered >= target; }, "sim::usb::Bus::WaitForCompletions",
                     std::chrono::steady_clock::now() + hangGuard);
}

void BusEngine::AdvanceClock(ULONG frames) {
    std::unique_lock<std::recursive_mutex> lock(m_lock);
    if (m_clock.Running()) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                      "sim::usb::Bus::AdvanceClock while the clock runs: pause it first");
    }
    m_clock.Advance(frames);
    const ULONGLONG target = m_clock.NowMicroframe();
    m_changed.NotifyAll();
    const bool done = WaitUntil(
        lock,
        [&] {
            // Done when the schedule has reached the target, nothing due is left in the queue, and
            // no batch is in flight between the queue and delivery.
            return m_processedMicroframe >= target && !CompletionsDueBy(target) &&
                   m_delivered + m_completions.size() == m_queued;
        },
        "sim::usb::Bus::AdvanceClock", std::chrono::steady_clock::now() + kAdvanceHangGuard);
    if (!done) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                      "sim::usb::Bus::AdvanceClock: the bus thread did not catch up (a completion "
                      "routine that never returns?)");
    }
}

}  // namespace sim::usb
