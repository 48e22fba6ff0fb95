#include "simulated_machine.h"

#include <cstdlib>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "sim/audio_catalogue.h"
#include "sim/audio_descriptor_builder.h"
#include "sim/audio_device.h"
#include "sim/pnp_manager.h"
#include "sim/registry_control.h"
#include "sim/usb_bus.h"
#include "stand_in_driver.h"

// The kernel driver's entry point, with C linkage; the constructor hands it to LoadDriver.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace devaccess_test {
namespace {

// The kernel driver's service: both its Parameters key and its manager are made under this name.
const std::string kDriverService = "BRK7AUDIO";

// A profile the catalogue lacks is a test bug, so the process aborts instead of returning a
// status.
const sim::audio::AudioProfile& CatalogueProfile(const char* name) {
    const sim::audio::CatalogueEntry* entry = sim::audio::FindProfile(name);
    if (entry == nullptr) abort();  // a test names a profile the catalogue lacks
    return entry->profile;
}

// Each UTF-16 code unit is truncated to one char, so only ASCII text comes through unchanged.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

}  // namespace

struct SimulatedMachine::State {
    // The bus goes last: the drivers' device stacks must be gone before it deletes its devices.
    sim::usb::Bus bus;
    // driverDevices keeps indexes into this vector rather than pointers, because push_back may
    // move the elements. Entries are never erased, so an index stays valid after
    // RemoveDriverDevice.
    std::vector<sim::audio::PluggedAudioDevice> plugged;
    // Held by unique_ptr so that each manager keeps its address, which standInDevices stores.
    std::map<std::string, std::unique_ptr<sim::pnp::Manager>> standIns;  // by service
    std::vector<std::pair<sim::pnp::Manager*, sim::pnp::DeviceNode*>> standInDevices;
    std::unique_ptr<sim::pnp::Manager> driver;
    // The started devices of the kernel driver by instance identifier: their plug and play node
    // and their index in `plugged`.
    std::map<std::string, std::pair<sim::pnp::DeviceNode*, size_t>> driverDevices;
};

SimulatedMachine::SimulatedMachine(const std::vector<std::string>& standInServices)
    : m_state(std::make_unique<State>()) {
    // Every machine starts from an empty registry. The Parameters key exists before LoadDriver
    // runs DriverEntry.
    sim::registry::Clear();
    sim::registry::CreateKey(sim::pnp::Manager::ServiceKeyPath(kDriverService) + "\\Parameters");
    // A driver's unload compares the process's open handles with the count at its load, so the
    // drivers that unload after the kernel driver load before it.
    for (const std::string& service : standInServices) {
        // operator[] creates the map slot, which the next line then fills.
        std::unique_ptr<sim::pnp::Manager>& manager = m_state->standIns[service];
        manager = std::make_unique<sim::pnp::Manager>(service);
        if (!NT_SUCCESS(manager->LoadDriver(StandInDriverEntry))) abort();
    }
    m_state->driver = std::make_unique<sim::pnp::Manager>(kDriverService);
    if (!NT_SUCCESS(m_state->driver->LoadDriver(DriverEntry))) abort();
}

SimulatedMachine::~SimulatedMachine() {
    // Unloading a driver checks that no pool at all is left, so the stand-in devices (their
    // interface links are pool) go before the kernel driver unloads.
    for (auto& [manager, node] : m_state->standInDevices) {
        // Only nodes that still hold a functional device are removed.
        if (node->functionalDevice != nullptr) manager->Remove(*node);
    }
    m_state->driver.reset();
    m_state->standIns.clear();
}

int32_t SimulatedMachine::StartDriverDevice(const char* profileName, const std::u16string& serialNumber,
                                            const std::string& instanceId) {
    // A copy, so that the serial number given here leaves the catalogue's profile unchanged.
    sim::audio::AudioProfile profile = CatalogueProfile(profileName);
    profile.serial = serialNumber;
    m_state->plugged.push_back(sim::audio::PlugAudioDevice(m_state->bus, profile));
    sim::pnp::Manager& driver = *m_state->driver;
    sim::pnp::DeviceNode& node = driver.AdoptPhysicalDevice(
        m_state->bus.PhysicalDeviceObject(m_state->plugged.back().usb), instanceId, Narrow(profile.product));
    // Recorded before add-device, so a device whose add or start fails is still known by its
    // identifier, and RemoveDriverDevice refuses it while it has no functional device.
    m_state->driverDevices[instanceId] = {&node, m_state->plugged.size() - 1};
    const NTSTATUS added = driver.AddDevice(node);
    // Start-device runs only after add-device succeeds; otherwise the add-device status is
    // returned.
    return NT_SUCCESS(added) ? driver.Start(node) : added;
}

int32_t SimulatedMachine::RemoveDriverDevice(const std::string& instanceId) {
    const auto found = m_state->driverDevices.find(instanceId);
    // Both unknown identifiers and devices without a functional device give STATUS_NO_SUCH_DEVICE.
    if (found == m_state->driverDevices.end() || found->second.first->functionalDevice == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    sim::pnp::DeviceNode& node = *found->second.first;
    m_state->driver->SurpriseRemove(node);
    const NTSTATUS removed = m_state->driver->Remove(node);
    // After the erase, a second removal of the same identifier returns STATUS_NO_SUCH_DEVICE. The
    // plugged entry stays, so the indexes of the other devices still hold.
    m_state->driverDevices.erase(found);
    return removed;
}

uint32_t SimulatedMachine::DeviceClockRate(const std::string& instanceId) const {
    const auto found = m_state->driverDevices.find(instanceId);
    if (found == m_state->driverDevices.end()) return 0;
    const sim::audio::AudioDevice& device = *m_state->plugged[found->second.second].audio;
    const sim::audio::AudioProfile& profile = device.Profile();
    // A release 2 device reports the rate of its first ClockSource entity, in entity-list order.
    if (profile.release == sim::audio::ClassRelease::V2) {
        for (const sim::audio::Entity& entity : profile.entities) {
            if (const auto* clock = std::get_if<sim::audio::ClockSource>(&entity)) return device.ClockRate(clock->id);
        }
        return 0;
    }
    // Other releases report the endpoint rate of the first alternate of the first streaming
    // interface that has any alternates.
    for (const sim::audio::StreamingInterface& stream : profile.streams) {
        if (!stream.alternates.empty()) return device.EndpointRate(stream.alternates.front().endpoint);
    }
    return 0;
}

std::vector<int32_t> SimulatedMachine::PlayedSamples(const std::string& instanceId, uint32_t* channels,
                                                     uint32_t* containerBytes) const {
    *channels = 0;
    *containerBytes = 0;
    const auto found = m_state->driverDevices.find(instanceId);
    if (found == m_state->driverDevices.end()) return {};
    const sim::audio::AudioDevice& device = *m_state->plugged[found->second.second].audio;
    const std::vector<sim::audio::StreamingInterface>& streams = device.Profile().streams;
    for (size_t index = 0; index < streams.size(); ++index) {
        // Skips interfaces without alternates and those whose first endpoint address has bit 7 set
        // (the USB IN, device-to-host, direction), so only playback interfaces count.
        if (streams[index].alternates.empty() || (streams[index].alternates.front().endpoint & 0x80) != 0) continue;
        const sim::audio::PlayedAudio played = device.Played(sim::audio::StreamingInterfaceNumber(index));
        *channels = played.channels;
        *containerBytes = played.subslotBytes;
        return std::vector<int32_t>(played.samples.begin(), played.samples.end());
    }
    return {};
}

int32_t SimulatedMachine::StartStandInDevice(const std::string& service, const StandInDevice& device,
                                             const std::string& instanceId) {
    const auto found = m_state->standIns.find(service);
    if (found == m_state->standIns.end()) abort();  // a test bug: the machine has no such driver
    sim::pnp::Manager* const manager = found->second.get();
    sim::pnp::DeviceNode& node = manager->AddPhysicalDevice(instanceId, "Stand-in audio device");
    // Recorded before add-device, so the destructor sees the node even when add-device fails.
    m_state->standInDevices.emplace_back(manager, &node);
    const NTSTATUS added = manager->AddDevice(node);
    if (!NT_SUCCESS(added)) return added;
    // The description is given between add-device and start-device, because start-device reads its
    // reference string.
    DescribeStandInDevice(node.functionalDevice, &device);
    return manager->Start(node);
}

std::u16string SimulatedMachine::ProductName(const char* profileName) { return CatalogueProfile(profileName).product; }

}  // namespace devaccess_test
