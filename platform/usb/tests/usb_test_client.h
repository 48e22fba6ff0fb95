// A client that talks to a simulated PDO the way a USB client driver does: URBs through
// IoCallDriver, blocking requests waited for on an event, isochronous transfers with a
// completion routine. No driver code involved.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "kernel_platform.h"
#include "sim/usb_bus.h"

namespace test {

constexpr auto kHangGuard = std::chrono::seconds(30);

// Holds one USBD handle for the PDO from construction to destruction. Every URB it makes comes
// from NewUrb on that handle and is freed with USBD_UrbFree on the same handle before the request
// method returns.
class UsbTestClient {
public:
    explicit UsbTestClient(PDEVICE_OBJECT pdo) : m_pdo(pdo) {
        // The PDO serves as both the device object and the target. USBD_UrbAllocate in NewUrb
        // needs the handle made here.
        EXPECT_EQ(USBD_CreateHandle(pdo, pdo, USBD_CLIENT_CONTRACT_VERSION_602, kTag, &m_handle), STATUS_SUCCESS);
    }
    ~UsbTestClient() { USBD_CloseHandle(m_handle); }

    USBD_HANDLE Handle() const { return m_handle; }
    PDEVICE_OBJECT Pdo() const { return m_pdo; }

    // A blocking internal request: Argument1/Argument2 as given; waits without time-out.
    NTSTATUS Internal(ULONG code, PVOID argument1, PVOID argument2 = nullptr) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK status{};
        // TRUE builds an internal device control IRP. The I/O manager fills `status` and signals
        // `event` when the IRP completes.
        PIRP irp = IoBuildDeviceIoControlRequest(code, m_pdo, nullptr, 0, nullptr, 0, TRUE, &event, &status);
        // The next stack location is the one m_pdo's driver reads; Argument1 carries the URB for
        // SUBMIT_URB.
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->Parameters.Others.Argument1 = argument1;
        stack->Parameters.Others.Argument2 = argument2;
        // If the call does not pend, the IRP has already completed, so `status` is filled and
        // there is nothing to wait for.
        if (IoCallDriver(m_pdo, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        return status.Status;
    }
    NTSTATUS Submit(PURB urb) { return Internal(IOCTL_INTERNAL_USB_SUBMIT_URB, urb); }

    // GET_DESCRIPTOR from the device; `bytes` comes back cut to what was transferred.
    NTSTATUS GetDescriptor(UCHAR type, UCHAR index, USHORT language, ULONG length, std::vector<UCHAR>& bytes,
                           USBD_STATUS* usbd = nullptr) {
        PURB urb = NewUrb(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
        // Prefilled with 0xEE so bytes inside the returned length that the device never wrote
        // stand out.
        bytes.assign(length, 0xEE);
        _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
        request.DescriptorType = type;
        request.Index = index;
        request.LanguageId = language;
        request.TransferBuffer = bytes.data();
        request.TransferBufferLength = length;
        const NTSTATUS status = Submit(urb);
        // The bus writes the transferred count back into TransferBufferLength. Asking for 255
        // bytes and getting 18 leaves 18.
        bytes.resize(request.TransferBufferLength);
        // URB status is copied before the URB is freed.
        if (usbd != nullptr) *usbd = urb->UrbHeader.Status;
        USBD_UrbFree(m_handle, urb);
        return status;
    }

    NTSTATUS ControlRequest(USHORT function, bool in, UCHAR request, USHORT value, USHORT index,
                            std::vector<UCHAR>& data, USBD_STATUS* usbd = nullptr) {
        PURB urb = NewUrb(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), function);
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& control = urb->UrbControlVendorClassRequest;
        control.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
        control.Request = request;
        control.Value = value;
        control.Index = index;
        // An empty vector is sent as a null buffer of length 0.
        control.TransferBuffer = data.empty() ? nullptr : data.data();
        control.TransferBufferLength = ULONG(data.size());
        const NTSTATUS status = Submit(urb);
        // Cut to the returned length, as GetDescriptor does.
        data.resize(control.TransferBufferLength);
        if (usbd != nullptr) *usbd = urb->UrbHeader.Status;
        USBD_UrbFree(m_handle, urb);
        return status;
    }

    NTSTATUS PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe) {
        PURB urb = NewUrb(sizeof(_URB_PIPE_REQUEST), function);
        urb->UrbPipeRequest.PipeHandle = pipe;
        const NTSTATUS status = Submit(urb);
        USBD_UrbFree(m_handle, urb);
        return status;
    }

    // Only the header's length and function are set here; callers fill in the rest.
    PURB NewUrb(USHORT length, USHORT function) {
        PURB urb = nullptr;
        EXPECT_EQ(USBD_UrbAllocate(m_handle, &urb), STATUS_SUCCESS);
        urb->UrbHeader.Length = length;
        urb->UrbHeader.Function = function;
        return urb;
    }

private:
    static constexpr ULONG kTag = 0x74736554;  // 'Test'
    PDEVICE_OBJECT m_pdo;
    USBD_HANDLE m_handle = nullptr;
};

// The configuration selected with every interface at alternate setting 0, with the URB kept
// so tests can read the pipes; freed on destruction.
class SelectedConfiguration {
public:
    // Finds alternate setting 0 of each interface number from 0 to bNumInterfaces - 1 and skips
    // numbers it cannot find. The list ends with a null entry, which
    // USBD_CreateConfigurationRequestEx requires. That call points each entry's Interface into the
    // URB, and the parsed descriptors point into m_configuration, so both must stay alive
    // together.
    SelectedConfiguration(UsbTestClient& client, std::vector<UCHAR> configuration)
        : m_client(client), m_configuration(std::move(configuration)) {
        auto* descriptor = Descriptor();
        for (UCHAR number = 0; number < descriptor->bNumInterfaces; ++number) {
            PUSB_INTERFACE_DESCRIPTOR interface =
                USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, number, 0, -1, -1, -1);
            if (interface != nullptr) m_list.push_back({interface, nullptr});
        }
        m_list.push_back({nullptr, nullptr});
        m_urb = USBD_CreateConfigurationRequestEx(descriptor, m_list.data());
        status = client.Submit(m_urb);
    }
    // The configuration URB is pool memory from USBD_CreateConfigurationRequestEx, not from
    // USBD_UrbAllocate.
    ~SelectedConfiguration() { ExFreePool(m_urb); }

    PUSB_CONFIGURATION_DESCRIPTOR Descriptor() {
        return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(m_configuration.data());
    }
    // `i` is the position in the list, which differs from the interface number once a number was
    // skipped.
    PUSBD_INTERFACE_INFORMATION Interface(size_t i) const { return m_list[i].Interface; }
    // Filled in by the bus only when the submit in the constructor succeeded.
    USBD_CONFIGURATION_HANDLE Handle() const { return m_urb->UrbSelectConfiguration.ConfigurationHandle; }
    PURB Urb() const { return m_urb; }

    // The NTSTATUS of the constructor's select-configuration request.
    NTSTATUS status;

private:
    UsbTestClient& m_client;
    std::vector<UCHAR> m_configuration;
    std::vector<USBD_INTERFACE_LIST_ENTRY> m_list;
    PURB m_urb;
};

}  // namespace test
