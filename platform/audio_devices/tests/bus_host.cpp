/*
 * Acts as a USB client driver toward the simulated bus. The constructor plugs the device in and
 * builds a select-configuration URB from configuration 0, taking alternate setting 0 of every
 * interface. It records the pipes that come back. Control and SelectAlternate each build one URB
 * and block on it through SubmitAndWait. Isochronous transfers are submitted with their own event,
 * status block and buffer, kept in m_transfers, and finish only as RunUntilComplete advances the
 * bus clock. The index returned by QueueOut or QueueIn stays valid for Received and TransferStatus
 * for the host's lifetime.
 */
#include "bus_host.h"

#include <cstring>

#include "km/io.h"
#include "km/pool.h"
#include "km/sync.h"

namespace sim::audio::testing {
namespace {

constexpr ULONG kTag = 0x74487342;  // "BsHt"
// This is the most frames RunUntilComplete advances before it gives up waiting.
constexpr ULONG kHangGuardFrames = 20000;
// A negative value means a timeout relative to now, in 100 ns units.
constexpr LONGLONG kHangGuard100ns = -10LL * 1000 * 1000 * 10;  // 10 s, relative

PURB AllocateUrb(size_t bytes, USHORT function) {
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTag));
    // Zero-filling leaves every field not set below at 0.
    memset(urb, 0, bytes);
    urb->UrbHeader.Length = USHORT(bytes);
    urb->UrbHeader.Function = function;
    return urb;
}

}  // namespace

// Each Transfer owns its URB, which the destructor frees. It also holds the buffer the URB points
// into, the completion event and status block handed to the IRP, and the packets cut out once the
// transfer has completed.
struct BusHost::Transfer {
    PURB urb = nullptr;
    std::vector<UCHAR> buffer;
    KEVENT event{};
    IO_STATUS_BLOCK status{};
    bool in = false;
    Packets received;
};

BusHost::BusHost(const AudioProfile& profile, const usb::BusOptions& options)
    : m_bus(options), m_device(PlugAudioDevice(m_bus, profile)) {
    // The descriptor is parsed from a local copy of configuration 0.
    std::vector<UCHAR> configuration = m_device.usb.Descriptors().configurations.at(0);
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (UCHAR number = 0; number < descriptor->bNumInterfaces; ++number) {
        // This takes alternate setting 0 of each interface; -1 leaves class, subclass and protocol
        // unmatched.
        list.push_back({USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, number, 0, -1, -1, -1), nullptr});
    }
    // USBD_CreateConfigurationRequestEx expects the list to end with an entry whose Interface is
    // null.
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(descriptor, list.data());
    // On failure m_configuration stays null and no pipes are recorded, so later pipe lookups with
    // at() throw.
    if (NT_SUCCESS(SubmitAndWait(urb))) {
        m_configuration = urb->UrbSelectConfiguration.ConfigurationHandle;
        for (const USBD_INTERFACE_LIST_ENTRY& entry : list) {
            if (entry.Interface != nullptr) RememberPipes(*entry.Interface);
        }
    }
    ExFreePool(urb);
}

BusHost::~BusHost() {
    // Outstanding transfers are run to completion before their URBs are freed.
    RunUntilComplete();
    for (auto& transfer : m_transfers) ExFreePool(transfer->urb);
}

NTSTATUS BusHost::Submit(PURB urb, PKEVENT event, PIO_STATUS_BLOCK status) {
    PDEVICE_OBJECT pdo = Pdo();
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE,
                                             event, status);
    // The URB travels to the bus in Argument1 of the next stack location.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    return IoCallDriver(pdo, irp);
}

NTSTATUS BusHost::SubmitAndWait(PURB urb) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    NTSTATUS result = Submit(urb, &event, &status);
    // Only a pending request is waited for, up to 10 s. A request that completed at once returns
    // IoCallDriver's status directly.
    if (result == STATUS_PENDING) {
        LARGE_INTEGER guard;
        guard.QuadPart = kHangGuard100ns;
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &guard);
        result = status.Status;
    }
    return result;
}

void BusHost::RememberPipes(const USBD_INTERFACE_INFORMATION& information) {
    for (ULONG i = 0; i < information.NumberOfPipes; ++i) {
        m_pipes[information.Pipes[i].EndpointAddress] = information.Pipes[i];
    }
}

NTSTATUS BusHost::Control(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                          std::vector<UCHAR>& data) {
    static constexpr USHORT kFunctions[2][4] = {
        {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER},
        {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE, URB_FUNCTION_VENDOR_ENDPOINT,
         URB_FUNCTION_VENDOR_OTHER}};
    // Bits 5 and 6 of bmRequestType select the vendor row on 0x40; any other type uses the class
    // row. Bits 0 and 1 pick device, interface, endpoint or other.
    const bool vendor = (bmRequestType & 0x60) == 0x40;
    PURB urb = AllocateUrb(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), kFunctions[vendor][bmRequestType & 3]);
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request = urb->UrbControlVendorClassRequest;
    const bool in = (bmRequestType & 0x80) != 0;
    request.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
    // An empty vector sends a null buffer with length 0.
    request.TransferBuffer = data.empty() ? nullptr : data.data();
    request.TransferBufferLength = ULONG(data.size());
    request.Request = bRequest;
    request.Value = wValue;
    request.Index = wIndex;
    const NTSTATUS status = SubmitAndWait(urb);
    // After an IN request, the data is cut to the bytes the device actually returned, or emptied
    // on failure.
    if (in) data.resize(NT_SUCCESS(status) ? request.TransferBufferLength : 0);
    ExFreePool(urb);
    return status;
}

NTSTATUS BusHost::SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting) {
    std::vector<UCHAR> configuration = m_device.usb.Descriptors().configurations.at(0);
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    const PUSB_INTERFACE_DESCRIPTOR interface = USBD_ParseConfigurationDescriptorEx(
        descriptor, descriptor, interfaceNumber, alternateSetting, -1, -1, -1);
    if (interface == nullptr) return STATUS_INVALID_PARAMETER;
    // The URB is sized for at least one pipe, even for a setting without endpoints.
    PURB urb = AllocateUrb(GET_SELECT_INTERFACE_REQUEST_SIZE(interface->bNumEndpoints ? interface->bNumEndpoints : 1),
                           URB_FUNCTION_SELECT_INTERFACE);
    urb->UrbSelectInterface.ConfigurationHandle = m_configuration;
    // The interface length covers exactly bNumEndpoints pipes.
    urb->UrbSelectInterface.Interface.Length = USHORT(GET_USBD_INTERFACE_SIZE(interface->bNumEndpoints));
    urb->UrbSelectInterface.Interface.InterfaceNumber = interfaceNumber;
    urb->UrbSelectInterface.Interface.AlternateSetting = alternateSetting;
    const NTSTATUS status = SubmitAndWait(urb);
    // The new setting's pipes overwrite entries with the same endpoint address. Entries for other
    // addresses remain.
    if (NT_SUCCESS(status)) RememberPipes(urb->UrbSelectInterface.Interface);
    ExFreePool(urb);
    return status;
}

size_t BusHost::QueueOut(UCHAR endpoint, const Packets& packets) {
    std::vector<ULONG> lengths;
    for (const auto& packet : packets) lengths.push_back(ULONG(packet.size()));
    return Queue(endpoint, std::move(lengths), &packets, 0);
}

size_t BusHost::QueueIn(UCHAR endpoint, ULONG count, ULONG room) {
    return Queue(endpoint, std::vector<ULONG>(count, room), nullptr, room);
}

size_t BusHost::Queue(UCHAR endpoint, std::vector<ULONG> lengths, const Packets* out, ULONG room) {
    auto transfer = std::make_unique<Transfer>();
    transfer->in = out == nullptr;
    // Packets are laid back to back. For example, lengths 192 and 196 give offsets 0 and 192 and a
    // 388-byte buffer.
    const ULONG count = ULONG(lengths.size());
    transfer->urb = AllocateUrb(GET_ISO_URB_SIZE(count), URB_FUNCTION_ISOCH_TRANSFER);
    _URB_ISOCH_TRANSFER& request = transfer->urb->UrbIsochronousTransfer;
    ULONG offset = 0;
    for (ULONG i = 0; i < count; ++i) {
        request.IsoPacket[i].Offset = offset;
        offset += lengths[i];
    }
    transfer->buffer.resize(offset);
    if (out != nullptr) {
        for (ULONG i = 0; i < count; ++i) {
            // Each OUT packet is copied to its own offset.
            std::copy((*out)[i].begin(), (*out)[i].end(), transfer->buffer.begin() + request.IsoPacket[i].Offset);
        }
    }
    // An endpoint with no recorded pipe makes at() throw before anything is submitted.
    request.PipeHandle = m_pipes.at(endpoint).PipeHandle;
    // ASAP places the transfer right after the endpoint's previous one. The direction flag is set
    // only for IN.
    request.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | (transfer->in ? USBD_TRANSFER_DIRECTION_IN : 0);
    request.TransferBuffer = transfer->buffer.empty() ? nullptr : transfer->buffer.data();
    request.TransferBufferLength = offset;
    request.NumberOfPackets = count;
    KeInitializeEvent(&transfer->event, NotificationEvent, FALSE);
    // Completion is observed later through the transfer's event and status block, not through this
    // return value.
    Submit(transfer->urb, &transfer->event, &transfer->status);
    // The unique_ptr keeps the event and status block at a fixed address while the vector grows,
    // because the IRP writes to them on completion.
    m_transfers.push_back(std::move(transfer));
    return m_transfers.size() - 1;
}

bool BusHost::RunUntilComplete() {
    // Every iteration checks all events and then advances one frame, stopping after
    // kHangGuardFrames frames.
    for (ULONG frames = 0; frames < kHangGuardFrames; ++frames) {
        bool done = true;
        for (const auto& transfer : m_transfers) done = done && KeReadStateEvent(&transfer->event) != 0;
        if (done) break;
        m_bus.AdvanceClock(1);
    }
    bool succeeded = true;
    for (auto& transfer : m_transfers) {
        // An unfinished or failed transfer makes the result false, but the remaining transfers are
        // still processed.
        if (KeReadStateEvent(&transfer->event) == 0 || !NT_SUCCESS(transfer->status.Status)) {
            succeeded = false;
            continue;
        }
        // Received packets are cut only once per IN transfer, so a later run does not append them
        // again. OUT transfers get none.
        if (!transfer->in || !transfer->received.empty()) continue;
        const _URB_ISOCH_TRANSFER& request = transfer->urb->UrbIsochronousTransfer;
        for (ULONG i = 0; i < request.NumberOfPackets; ++i) {
            const UCHAR* data = transfer->buffer.data() + request.IsoPacket[i].Offset;
            // Each packet is cut to the length the device actually filled.
            transfer->received.emplace_back(data, data + request.IsoPacket[i].Length);
        }
    }
    return succeeded;
}

const Packets& BusHost::Received(size_t transfer) const { return m_transfers.at(transfer)->received; }

USBD_STATUS BusHost::TransferStatus(size_t transfer) const {
    // This is the USBD status written into the URB header on completion.
    return m_transfers.at(transfer)->urb->UrbHeader.Status;
}

}  // namespace sim::audio::testing
