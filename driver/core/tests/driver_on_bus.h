// The whole driver on the simulated plug and play manager, with virtual USB audio devices on a
// simulated bus under it: what the driver core's tests start, power, change and remove.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/audio_adapter.h"
#include "core/device_lifecycle.h"
#include "sim/audio_catalogue.h"
#include "sim/audio_device.h"
#include "sim/pnp_manager.h"
#include "sim/portcls_control.h"
#include "sim/registry_control.h"
#include "sim/usb_bus.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace coretest {

inline const std::string kService = "BRK7AUDIO";
inline const std::string kPerformanceKey = "\\Registry\\Machine\\SOFTWARE\\Brennic\\KR-7 Driver Performance";
inline const std::string kSubdeviceGuid = "{13DE0778-6592-4DC4-8702-411E14605AD7}";

// The subdevice name of a rate: the GUID alone for 0.
inline std::string SubdeviceName(ULONG rate) {
    return rate == 0 ? kSubdeviceGuid : kSubdeviceGuid + "_" + std::to_string(rate);
}

inline const sim::audio::AudioProfile& Profile(const char* name) {
    const sim::audio::CatalogueEntry* entry = sim::audio::FindProfile(name);
    if (entry == nullptr) abort();  // a test names a profile the catalogue lacks
    return entry->profile;
}

// A copy of a catalogue profile whose first clock source offers exactly `rates`.
inline sim::audio::AudioProfile WithClockRates(const char* name, std::vector<ULONG> rates) {
    sim::audio::AudioProfile profile = Profile(name);
    auto& clock = std::get<sim::audio::ClockSource>(profile.entities[0]);
    clock.rates.clear();
    for (ULONG rate : rates) clock.rates.push_back({rate, rate, 0});
    clock.initialRate = 0;
    return profile;
}

// The bus is declared before the plug and play manager, so that the driver's stacks go before
// the bus deletes the physical device objects. Construction clears the registry, creates the
// service's Parameters key and loads the driver; devices are plugged, then added and started
// (in pairs with Start, or all added before any starts, as plug and play may do).
class DriverOnBus {
public:
    explicit DriverOnBus(sim::usb::ControllerIdentity controller = {}) : m_bus(Options(controller)) {
        sim::registry::Clear();
        sim::registry::CreateKey(sim::pnp::Manager::ServiceKeyPath(kService) + "\\Parameters");
        const NTSTATUS status = m_pnp.LoadDriver(DriverEntry);
        EXPECT_EQ(status, STATUS_SUCCESS);
    }

    // Plugs a device and gives it to the manager; returns its index.
    size_t Plug(const sim::audio::AudioProfile& profile) {
        auto device = std::make_unique<Device>(Device{sim::audio::PlugAudioDevice(m_bus, profile), nullptr});
        char instance[64];
        snprintf(instance, sizeof instance, "USB\\VID_%04X&PID_%04X\\%04zu", profile.vendorId, profile.productId,
                 m_devices.size());
        device->node = &m_pnp.AdoptPhysicalDevice(m_bus.PhysicalDeviceObject(device->plugged.usb), instance);
        m_devices.push_back(std::move(device));
        return m_devices.size() - 1;
    }
    NTSTATUS Add(size_t index = 0) { return m_pnp.AddDevice(Node(index)); }
    NTSTATUS StartAdded(size_t index = 0) { return m_pnp.Start(Node(index)); }
    // Add-device, then start-device.
    NTSTATUS Start(size_t index = 0) {
        const NTSTATUS added = Add(index);
        if (!NT_SUCCESS(added)) return added;
        return StartAdded(index);
    }

    sim::usb::Bus& Bus() { return m_bus; }
    sim::pnp::Manager& Pnp() { return m_pnp; }
    sim::pnp::DeviceNode& Node(size_t index = 0) { return *m_devices.at(index)->node; }
    sim::audio::AudioDevice& Audio(size_t index = 0) { return *m_devices.at(index)->plugged.audio; }
    sim::usb::VirtualDevice& Usb(size_t index = 0) { return m_devices.at(index)->plugged.usb; }
    const std::string& HardwareKey(size_t index = 0) { return Node(index).hardwareKeyPath; }
    PDEVICE_OBJECT Fdo(size_t index = 0) { return Node(index).functionalDevice; }
    DeviceExtension* Extension(size_t index = 0) { return DeviceExtensionOf(Fdo(index)); }
    IAudioAdapter* Interface(size_t index = 0) { return Extension(index)->adapter; }
    CAudioAdapter& Adapter(size_t index = 0) { return *CAudioAdapter::FromInterface(Interface(index)); }
    std::vector<std::string> Subdevices(size_t index = 0) { return sim::portcls::RegisteredSubdevices(Fdo(index)); }

private:
    struct Device {
        sim::audio::PluggedAudioDevice plugged;
        sim::pnp::DeviceNode* node;
    };

    static sim::usb::BusOptions Options(const sim::usb::ControllerIdentity& controller) {
        sim::usb::BusOptions options;
        options.controller = controller;
        return options;
    }

    sim::usb::Bus m_bus;
    sim::pnp::Manager m_pnp{kService};
    std::vector<std::unique_ptr<Device>> m_devices;
};

}  // namespace coretest
