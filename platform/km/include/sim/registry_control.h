// Test-facing control of the simulated registry: preload values, read back what the driver
// wrote, make keys refuse writes. Paths are absolute kernel paths ("\Registry\Machine\...").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "km/io.h"

namespace sim::registry {

struct Value {
    ULONG type;
    std::vector<UCHAR> data;
};

void Clear();  // an empty registry
void CreateKey(const std::string& path);
void DeleteKey(const std::string& path);  // with its subkeys
bool KeyExists(const std::string& path);
void SetValue(const std::string& path, const std::string& name, ULONG type, std::vector<UCHAR> data);
void SetDword(const std::string& path, const std::string& name, ULONG value);
void DeleteValue(const std::string& path, const std::string& name);
std::optional<Value> GetValue(const std::string& path, const std::string& name);
std::optional<ULONG> GetDword(const std::string& path, const std::string& name);
// Writes to this key (ZwSetValueKey) fail with STATUS_ACCESS_DENIED while set.
void SetWriteProtected(const std::string& path, bool writeProtected);
// Number of ZwSetValueKey calls that changed a value, for "written back or not" checks.
ULONG WriteCount(const std::string& path, const std::string& name);

// The device (hardware) key that IoOpenDeviceRegistryKey opens for a physical device object.
void SetDeviceKey(PDEVICE_OBJECT physicalDeviceObject, const std::string& path);
void ForgetDeviceKey(PDEVICE_OBJECT physicalDeviceObject);

}  // namespace sim::registry
