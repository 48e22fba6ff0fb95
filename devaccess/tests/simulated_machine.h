// The kernel side of the end-to-end tests, in standard C++ types only (the simulation's kernel
// declarations and <windows.h> do not mix in one translation unit): the kernel driver loaded on
// the simulated plug and play manager under its service, virtual USB audio devices of the
// catalogue on a simulated bus under it, and devices of the stand-in driver beside them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace devaccess_test {

// A device of the stand-in driver (stand_in_driver.h): an audio device that is not quite ours.
struct StandInDevice {
    std::u16string reference;     // its interface's reference string (without a backslash)
    std::u16string serialNumber;  // any length, also beyond what a USB string descriptor holds
    uint32_t refusedCode = 0;     // a request code answered with STATUS_INVALID_DEVICE_REQUEST
};

class SimulatedMachine {
public:
    // Clears the simulated registry and creates the driver's Parameters key; loads the stand-in
    // driver under each of `standInServices`, then the kernel driver.
    explicit SimulatedMachine(const std::vector<std::string>& standInServices = {});
    // Removes every device and unloads the drivers; the simulation checks that nothing leaked.
    ~SimulatedMachine();
    SimulatedMachine(const SimulatedMachine&) = delete;
    SimulatedMachine& operator=(const SimulatedMachine&) = delete;

    // Plugs the catalogue profile with the given USB serial number, adds and starts it under the
    // kernel driver as device `instanceId` with the profile's product name as its description.
    // The status of start-device (add-device's when that fails).
    int32_t StartDriverDevice(const char* profileName, const std::u16string& serialNumber,
                              const std::string& instanceId);

    // Unplugs a device started by StartDriverDevice: surprise removal, then removal, as Windows
    // sends them when the cable is pulled. The status of the removal (STATUS_NO_SUCH_DEVICE, as
    // an int32_t, for an identifier that names no started device).
    int32_t RemoveDriverDevice(const std::string& instanceId);

    // The sample rate the virtual device itself runs at, Hz (its first clock source, or for a
    // release 1.0 device its first streaming endpoint); 0 for an unknown device.
    uint32_t DeviceClockRate(const std::string& instanceId) const;

    // What a device started by StartDriverDevice played on its first playback interface, in
    // order: each sample as its little-endian container of `*containerBytes` read sign-extended,
    // frames interleaved with `*channels` channels. Empty for an unknown device or one without
    // playback.
    std::vector<int32_t> PlayedSamples(const std::string& instanceId, uint32_t* channels,
                                       uint32_t* containerBytes) const;

    // Adds and starts a device of the stand-in driver loaded under `service`, one of those the
    // machine was made with. `device` must outlive the machine.
    int32_t StartStandInDevice(const std::string& service, const StandInDevice& device,
                               const std::string& instanceId);

    // The product name the catalogue gives a profile: what the device reports as description.
    static std::u16string ProductName(const char* profileName);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace devaccess_test
