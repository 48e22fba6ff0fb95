// Isochronous transfers sent the way a client driver sends them: its own IRP per transfer, the
// URB in Argument1, a completion routine that keeps the IRP. Records the completion order and
// the IRQL completions arrive at.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>

#include "usb_test_client.h"

namespace test {

struct IsoTransfer {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    std::vector<UCHAR> buffer;
    NTSTATUS returned = STATUS_SUCCESS;  // what IoCallDriver returned
    NTSTATUS status = STATUS_PENDING;    // at completion
    KIRQL completionIrql = PASSIVE_LEVEL;
    class IsoClient* owner = nullptr;
    size_t index = 0;

    _URB_ISOCH_TRANSFER& Request() { return urb->UrbIsochronousTransfer; }
    USBD_ISO_PACKET_DESCRIPTOR& Packet(ULONG i) { return urb->UrbIsochronousTransfer.IsoPacket[i]; }
};

class IsoClient {
public:
    explicit IsoClient(UsbTestClient& client) : m_client(client) {}
    ~IsoClient() {
        for (auto& transfer : m_transfers) {
            USBD_UrbFree(m_client.Handle(), transfer->urb);
            IoFreeIrp(transfer->irp);
        }
    }

    // packetBytes: OUT bytes per packet (the buffer holds the packet's index in every byte);
    // IN packets get the pipe's maximum packet size of room.
    IsoTransfer& Submit(const USBD_PIPE_INFORMATION& pipe, ULONG packets, ULONG packetBytes,
                        ULONG flags = USBD_START_ISO_TRANSFER_ASAP, ULONG startFrame = 0) {
        auto transfer = std::make_unique<IsoTransfer>();
        transfer->owner = this;
        transfer->index = m_transfers.size();
        const bool in = USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress) != 0;
        const ULONG stride = in ? pipe.MaximumPacketSize : packetBytes;
        transfer->buffer.assign(size_t(packets) * stride, 0);
        EXPECT_EQ(USBD_IsochUrbAllocate(m_client.Handle(), packets, &transfer->urb), STATUS_SUCCESS);
        _URB_ISOCH_TRANSFER& request = transfer->Request();
        request.Hdr.Length = USHORT(packets * 12 + 152);
        request.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        request.PipeHandle = pipe.PipeHandle;
        request.TransferFlags = flags | (in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT);
        request.TransferBuffer = transfer->buffer.data();
        request.TransferBufferLength = ULONG(transfer->buffer.size());
        request.StartFrame = startFrame;
        request.NumberOfPackets = packets;
        for (ULONG k = 0; k < packets; ++k) {
            request.IsoPacket[k].Offset = k * stride;
            if (!in) memset(transfer->buffer.data() + k * stride, int(k), stride);
        }
        transfer->irp = IoAllocateIrp(m_client.Pdo()->StackSize, FALSE);
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(transfer->irp);
        stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        stack->Parameters.Others.Argument1 = transfer->urb;
        IoSetCompletionRoutine(transfer->irp, Completed, transfer.get(), TRUE, TRUE, TRUE);
        IsoTransfer& result = *transfer;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_transfers.push_back(std::move(transfer));
        }
        result.returned = IoCallDriver(m_client.Pdo(), result.irp);
        return result;
    }

    bool WaitForCompletions(size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_done.wait_for(lock, kHangGuard, [&] { return m_order.size() >= count; });
    }
    std::vector<size_t> CompletionOrder() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_order;
    }
    IsoTransfer& Transfer(size_t index) { return *m_transfers[index]; }
    // Runs inside every completion routine, at DISPATCH_LEVEL on the bus thread, before the
    // completion is recorded. Set it before the first submission.
    std::function<void(IsoTransfer&)> duringCompletion;

private:
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* transfer = static_cast<IsoTransfer*>(context);
        IsoClient& owner = *transfer->owner;
        if (owner.duringCompletion) owner.duringCompletion(*transfer);
        std::lock_guard<std::mutex> guard(owner.m_lock);
        transfer->status = irp->IoStatus.Status;
        transfer->completionIrql = KeGetCurrentIrql();
        owner.m_order.push_back(transfer->index);
        owner.m_done.notify_all();
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    UsbTestClient& m_client;
    std::mutex m_lock;
    std::condition_variable m_done;
    std::vector<std::unique_ptr<IsoTransfer>> m_transfers;
    std::vector<size_t> m_order;
};

}  // namespace test
