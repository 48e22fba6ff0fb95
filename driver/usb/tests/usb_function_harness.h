// The USB layer on a simulated bus: a virtual device plugged in, a device object of a test
// driver, and a CUSBCL whose completion check the test can watch.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/usb_bus.h"
#include "usb/usb_client.h"

namespace usbtest {

constexpr auto kHangGuard = std::chrono::seconds(60);

// Audio class codes used to make the descriptions look like what the driver meets.
constexpr UCHAR kAudioClass = 0x01;
constexpr UCHAR kAudioControl = 0x01;
constexpr UCHAR kAudioStreaming = 0x02;
constexpr UCHAR kIsoAsyncData = 0x05;      // isochronous, asynchronous, data
constexpr UCHAR kIsoAdaptiveData = 0x09;   // isochronous, adaptive, data
constexpr UCHAR kIsoFeedback = 0x11;       // isochronous, no sync, feedback
constexpr UCHAR kInterruptEndpoint = 0x03;

inline sim::usb::EndpointSpec Endpoint(UCHAR address, UCHAR attributes, USHORT maxPacket, UCHAR interval) {
    sim::usb::EndpointSpec endpoint;
    endpoint.address = address;
    endpoint.attributes = attributes;
    endpoint.maxPacketSize = maxPacket;
    endpoint.interval = interval;
    return endpoint;
}

inline sim::usb::AlternateSettingSpec Alternate(UCHAR setting, UCHAR subclass,
                                                std::vector<sim::usb::EndpointSpec> endpoints = {}) {
    sim::usb::AlternateSettingSpec alternate;
    alternate.alternateSetting = setting;
    alternate.interfaceClass = kAudioClass;
    alternate.interfaceSubClass = subclass;
    alternate.endpoints = std::move(endpoints);
    return alternate;
}

inline sim::usb::InterfaceSpec Interface(UCHAR number, std::vector<sim::usb::AlternateSettingSpec> alternates) {
    return sim::usb::InterfaceSpec{number, std::move(alternates)};
}

// One configuration with the given interfaces.
inline sim::usb::DeviceSpec Device(sim::usb::Speed speed, USHORT bcdUSB,
                                   std::vector<sim::usb::InterfaceSpec> interfaces) {
    sim::usb::DeviceSpec spec;
    spec.speed = speed;
    spec.bcdUSB = bcdUSB;
    spec.idVendor = 0x1209;
    spec.idProduct = 0x7001;
    sim::usb::ConfigurationSpec configuration;
    configuration.interfaces = std::move(interfaces);
    spec.configurations.push_back(std::move(configuration));
    return spec;
}

// A packet as the completion check saw it.
struct SeenPacket {
    ULONG offset;
    ULONG length;
    USBD_STATUS status;
};

// CUSBCL with the audio class layer's seams opened to the test. Its completion check records
// every URB's packets and keeps the status.
class TestFunction : public CUSBCL {
public:
    using CUSBCL::SetAudioControlInterface;
    using CUSBCL::SetCaptureStream;

    NTSTATUS ValidateTransfer(NTSTATUS status, PURB urb, PVOID context, UsbTransferRole, PULONG) override {
        std::vector<SeenPacket> packets;
        if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
            const _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
            for (ULONG k = 0; k < iso.NumberOfPackets; ++k) {
                packets.push_back({iso.IsoPacket[k].Offset, iso.IsoPacket[k].Length, iso.IsoPacket[k].Status});
            }
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_seen.push_back(std::move(packets));
        return status;
    }

    std::vector<std::vector<SeenPacket>> SeenTransfers() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_seen;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::vector<SeenPacket>> m_seen;
};

// A bus with one plugged device, a device object of a test driver, and the function object
// (created, not yet initialised). Teardown order: function, device object, bus.
class UsbFunctionHarness {
public:
    explicit UsbFunctionHarness(const sim::usb::DeviceSpec& spec,
                                std::shared_ptr<sim::usb::DeviceBehavior> behavior = nullptr,
                                sim::usb::BusOptions options = {})
        : m_bus(options), m_device(m_bus.Plug(spec, std::move(behavior))) {
        EXPECT_EQ(IoCreateDevice(&m_driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &m_ownDevice), STATUS_SUCCESS);
        m_function = std::make_unique<TestFunction>();
    }
    ~UsbFunctionHarness() {
        // Completions still being delivered touch the IRPs the function frees.
        m_bus.WaitForCompletions(std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard));
        m_function.reset();
        if (m_ownDevice != nullptr) IoDeleteDevice(m_ownDevice);
    }

    NTSTATUS Initialize(ULONG irpCount = 16) {
        return m_function->Initialize(m_bus.PhysicalDeviceObject(m_device), m_ownDevice, irpCount);
    }
    // Initialize and select the configuration with every interface on alternate setting 0.
    void Configure() {
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
        ULONG count = 0;
        PUSBD_INTERFACE_LIST_ENTRY list = m_function->CreateInterfaceList(&count);
        ASSERT_NE(list, nullptr);
        const NTSTATUS status = m_function->ConfigurationRequest(list, count);
        ExFreePool(list);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
    // Destroys the function object now (after its completions were delivered).
    void DestroyFunction() {
        m_bus.WaitForCompletions(std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard));
        m_function.reset();
    }

    TestFunction& Function() { return *m_function; }
    sim::usb::Bus& Bus() { return m_bus; }
    sim::usb::VirtualDevice& VirtualDevice() { return m_device; }

private:
    sim::usb::Bus m_bus;
    sim::usb::VirtualDevice& m_device;
    DRIVER_OBJECT m_driver{};
    PDEVICE_OBJECT m_ownDevice = nullptr;
    std::unique_ptr<TestFunction> m_function;
};

}  // namespace usbtest
