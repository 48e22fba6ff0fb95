// A started device of the profile catalogue under the whole driver, reached from "user mode" the
// way the device access library reaches it: the audio interface path, cut where the driver's
// reference part begins, with "\asio" appended.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/device_extension.h"
#include "channel_requests.h"
#include "core/audio_adapter.h"
#include "kernel_platform.h"
#include "shared/asio_control.h"
#include "sim/audio_catalogue.h"
#include "sim/audio_device.h"
#include "sim/pnp_manager.h"
#include "sim/registry_control.h"
#include "sim/usb_bus.h"
#include "sim/user_io.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace channeltest {

inline const std::string kService = "BRK7AUDIO";

class ChannelTest : public testing::Test {
protected:
    static std::string ParametersKey() { return sim::pnp::Manager::ServiceKeyPath(kService) + "\\Parameters"; }

    void SetUp() override {
        sim::registry::Clear();
        sim::registry::CreateKey(ParametersKey());
    }

    void TearDown() override {
        for (sim::pnp::DeviceNode* node : m_nodes) {
            if (node->functionalDevice != nullptr) m_pnp.Remove(*node);
        }
        // Unload checks that every handle, IRP and pool block of the driver is gone.
        if (m_pnp.Loaded()) m_pnp.Unload();
    }

    // Plugs a catalogue profile, its serial number replaced when one is given, and starts the
    // driver on it (loading the driver first if needed).
    sim::pnp::DeviceNode& StartDevice(const char* profileName, std::optional<std::u16string> serial = std::nullopt) {
        const sim::audio::CatalogueEntry* entry = sim::audio::FindProfile(profileName);
        if (entry == nullptr) ADD_FAILURE() << "no profile " << profileName;
        sim::audio::AudioProfile profile = entry->profile;
        if (serial) profile.serial = *serial;
        sim::audio::PluggedAudioDevice plugged = sim::audio::PlugAudioDevice(m_bus, profile);
        m_devices.push_back(plugged.audio);
        m_usbDevices.push_back(&plugged.usb);
        if (!m_pnp.Loaded()) {
            EXPECT_EQ(m_pnp.LoadDriver(DriverEntry), STATUS_SUCCESS);
        }
        char instanceId[96];
        const std::string serialText(profile.serial.begin(), profile.serial.end());
        snprintf(instanceId, sizeof instanceId, "USB\\VID_%04X&PID_%04X\\%s", profile.vendorId, profile.productId,
                 serialText.empty() ? "5&1A2B3C4D&0&1" : serialText.c_str());
        sim::pnp::DeviceNode& node = m_pnp.AdoptPhysicalDevice(
            m_bus.PhysicalDeviceObject(plugged.usb), instanceId, std::string(profile.product.begin(), profile.product.end()));
        m_nodes.push_back(&node);
        EXPECT_EQ(m_pnp.AddDevice(node), STATUS_SUCCESS);
        EXPECT_EQ(m_pnp.Start(node), STATUS_SUCCESS);
        return node;
    }

    // The control path of a started device, found as the device access library finds it.
    static std::u16string ControlPath(const sim::pnp::DeviceNode& node) {
        const std::u16string path = AsioControlPath(node.instanceId);
        if (path.empty()) ADD_FAILURE() << "no audio interface of " << node.instanceId;
        return path;
    }

    static std::unique_ptr<sim::user::File> Open(const sim::pnp::DeviceNode& node) {
        std::unique_ptr<sim::user::File> file;
        EXPECT_EQ(sim::user::OpenFile(ControlPath(node), &file), STATUS_SUCCESS);
        return file;
    }

    static Reply Control(sim::user::File& file, ULONG code, const Bytes& in = {}, ULONG outLength = 0) {
        return ControlRequest(file, code, in, outLength);
    }

    static IAudioAdapter* AdapterOf(const sim::pnp::DeviceNode& node) {
        return DeviceExtensionOf(node.functionalDevice)->adapter;
    }

    sim::usb::Bus m_bus;  // outlives the driver's device stacks
    sim::pnp::Manager m_pnp{kService};
    std::vector<std::shared_ptr<sim::audio::AudioDevice>> m_devices;
    std::vector<sim::usb::VirtualDevice*> m_usbDevices;  // in the order of m_devices
    std::vector<sim::pnp::DeviceNode*> m_nodes;
};

}  // namespace channeltest
