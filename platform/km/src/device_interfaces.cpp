// Device interfaces: registration and state as drivers see them, and the list the device setup
// API shows user mode.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "io_internal.h"
#include "km/com.h"
#include "km/irql.h"
#include "km/pool.h"
#include "sim/io_control.h"
#include "sim/runtime.h"
#include "sim/user_io.h"

namespace {

constexpr ULONG kSymbolicLinkTag = 0x4C536F49;  // "IoSL"

// The kernel form of a symbolic link; links are stored without it and get it back when handed to a
// driver.
const std::u16string kKernelPrefix = u"\\??\\";
// The prefix a user-mode path must start with to reach a device through one of its interfaces.
const std::u16string kUserPrefix = u"\\\\?\\";
// Stripped from a function driver's object name to give the service name shown to user mode.
const std::u16string kDriverNamePrefix = u"\\Driver\\";

// One registration per device, category and reference string, where the reference is compared
// case-insensitively.
struct DeviceInterface {
    PDEVICE_OBJECT device;
    GUID category;
    std::u16string reference;
    std::u16string link;  // without the kernel prefix: "<instance>#{guid}" then "\<reference>"
    // For example, instance "ROOT\X\0000" gives the link "ROOT#X#0000#{guid}" and a deviceLength
    // of that size; a reference "ref" then adds "\ref", which is not counted here.
    size_t deviceLength;  // the part of the link before the reference string
    // Starts false; only enabled interfaces resolve user paths or are listed by PresentInterfaces.
    bool enabled;
};

struct Identity {
    std::u16string instanceId;
    std::u16string description;
};

// The lock guards both containers, and registration needs an identity for the device, so
// identities must be set before interfaces are registered.
struct InterfaceRegistry {
    std::mutex lock;
    std::vector<DeviceInterface> interfaces;  // registration order
    std::map<PDEVICE_OBJECT, Identity> identities;
};

InterfaceRegistry& Registry() {
    static InterfaceRegistry registry;
    return registry;
}

// Every name comparison in this file is case-insensitive through this upcase mapping.
WCHAR Fold(WCHAR c) { return RtlUpcaseUnicodeChar(c); }

// True when b occurs in a at offset, ignoring case; text in a after the match is allowed, so this
// serves as a prefix test.
bool EqualFolded(const std::u16string& a, size_t offset, const std::u16string& b) {
    if (a.size() - offset < b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i) {
        if (Fold(a[offset + i]) != Fold(b[i])) return false;
    }
    return true;
}

// Whole-string match: the lengths must agree as well as the characters.
bool EqualFolded(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() && EqualFolded(a, 0, b);
}

// Length counts bytes, so it is halved into characters; a missing string or buffer yields empty,
// so an absent reference string acts like an empty one.
std::u16string Text(PCUNICODE_STRING string) {
    if (string == nullptr || string->Buffer == nullptr) return {};
    return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

// Braced, lower-case hex with groups 8-4-4-4-12: 38 characters plus the terminator fit in the
// 40-byte buffer.
std::u16string LowerCaseGuid(const GUID& guid) {
    char text[40];
    snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1,
             guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
             guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return std::u16string(text, text + strlen(text));
}

// The service of the device's function driver: the driver object's name without "\Driver\".
std::u16string ServiceOf(PDEVICE_OBJECT physicalDevice) {
    // The function driver is taken to be the device attached directly above the physical device;
    // with none attached the service is empty.
    PDEVICE_OBJECT function = physicalDevice->AttachedDevice;
    if (function == nullptr) return {};
    const std::u16string name = Text(&function->DriverObject->DriverName);
    // A driver name without the prefix is returned whole.
    if (!EqualFolded(name, 0, kDriverNamePrefix)) return name;
    return name.substr(kDriverNamePrefix.size());
}

// The caller receives a paged-pool copy of the full kernel link with a terminating zero, and owns
// that buffer.
NTSTATUS ReturnLink(const std::u16string& link, PUNICODE_STRING symbolicLinkName) {
    const std::u16string full = kKernelPrefix + link;
    const size_t bytes = full.size() * sizeof(WCHAR);
    // UNICODE_STRING lengths are USHORT, so a link whose bytes plus terminator exceed 0xFFFE (more
    // than 32766 characters) is refused.
    if (bytes + sizeof(WCHAR) > 0xFFFE) return STATUS_INVALID_PARAMETER;
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kSymbolicLinkTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buffer, full.data(), bytes);
    buffer[full.size()] = 0;
    symbolicLinkName->Buffer = buffer;
    symbolicLinkName->Length = USHORT(bytes);
    symbolicLinkName->MaximumLength = USHORT(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

// Registering the same device, category and reference again returns the existing link and adds
// nothing; a new interface starts disabled.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName) {
    sim::RequireIrql(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
    sim::RequireArgument(physicalDeviceObject, "IoRegisterDeviceInterface", "PhysicalDeviceObject");
    sim::RequireArgument(interfaceClassGuid, "IoRegisterDeviceInterface", "InterfaceClassGuid");
    sim::RequireArgument(symbolicLinkName, "IoRegisterDeviceInterface", "SymbolicLinkName");
    const std::u16string reference = Text(referenceString);
    // The reference string becomes one path component of the link, so it may not contain a
    // separator.
    if (reference.find(u'\\') != std::u16string::npos || reference.find(u'/') != std::u16string::npos) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only the bus's device object carries an instance identifier; a device attached to
    // another one is no physical device object.
    if (physicalDeviceObject->SimAttachedTo != nullptr) return STATUS_INVALID_DEVICE_REQUEST;

    InterfaceRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const auto identity = registry.identities.find(physicalDeviceObject);
    // A device that SetDeviceIdentity has not described cannot register, because its link is built
    // from the instance identifier.
    if (identity == registry.identities.end()) return STATUS_INVALID_DEVICE_REQUEST;
    for (const DeviceInterface& known : registry.interfaces) {
        if (known.device == physicalDeviceObject && IsEqualGUIDAligned(known.category, *interfaceClassGuid) &&
            EqualFolded(known.reference, reference)) {
            return ReturnLink(known.link, symbolicLinkName);
        }
    }
    DeviceInterface added{physicalDeviceObject, *interfaceClassGuid, reference, {}, 0, false};
    // Backslashes in the instance identifier become '#' so that the device part of the link stays
    // one component.
    for (WCHAR c : identity->second.instanceId) added.link += c == u'\\' ? u'#' : c;
    added.link += u'#' + LowerCaseGuid(*interfaceClassGuid);
    added.deviceLength = added.link.size();
    if (!reference.empty()) added.link += u'\\' + reference;
    const NTSTATUS status = ReturnLink(added.link, symbolicLinkName);
    // The interface is recorded only if its link could be returned, so a failed call leaves
    // nothing behind and a retry builds it anew.
    if (NT_SUCCESS(status)) registry.interfaces.push_back(std::move(added));
    return status;
}

// The name must be the full kernel link, matched without regard to case. Enabling an enabled
// interface fails with STATUS_OBJECT_NAME_EXISTS, while disabling a disabled one succeeds.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
    sim::RequireIrql(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
    sim::RequireArgument(symbolicLinkName, "IoSetDeviceInterfaceState", "SymbolicLinkName");
    const std::u16string name = Text(symbolicLinkName);
    InterfaceRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    for (DeviceInterface& known : registry.interfaces) {
        if (!EqualFolded(name, kKernelPrefix + known.link)) continue;
        if (enable && known.enabled) return STATUS_OBJECT_NAME_EXISTS;
        known.enabled = enable != FALSE;
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // extern "C"

namespace sim::io {

// Replaces any identity the device had before; the instance identifier only affects interfaces
// registered afterwards.
void SetDeviceIdentity(PDEVICE_OBJECT physicalDevice, const std::u16string& instanceId,
                       const std::u16string& description) {
    sim::RequireArgument(physicalDevice, "SetDeviceIdentity", "PhysicalDeviceObject");
    InterfaceRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.identities[physicalDevice] = Identity{instanceId, description};
}

}  // namespace sim::io

namespace sim::io_internal {

// Among enabled interfaces, the device part of the link must match right after the user prefix and
// be followed by the end of the path or a backslash. On a match, everything after the device part
// goes to rest, reference string included: "\\?\ROOT#X#0000#{g}\ref\f" gives rest "\ref\f". On no
// match rest is left untouched.
PDEVICE_OBJECT ResolveInterfacePath(const std::u16string& path, std::u16string* rest) {
    if (!EqualFolded(path, 0, kUserPrefix)) return nullptr;
    const size_t start = kUserPrefix.size();
    InterfaceRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const DeviceInterface* best = nullptr;
    for (const DeviceInterface& known : registry.interfaces) {
        if (!known.enabled) continue;
        const std::u16string device = known.link.substr(0, known.deviceLength);
        if (!EqualFolded(path, start, device)) continue;
        const size_t end = start + device.size();
        if (end != path.size() && path[end] != u'\\') continue;
        // When several device parts match, the longest wins, so a shorter instance identifier
        // cannot take a path meant for a longer one.
        if (best == nullptr || known.deviceLength > best->deviceLength) best = &known;
    }
    if (best == nullptr) return nullptr;
    *rest = path.substr(start + best->deviceLength);
    return best->device;
}

// Drops the device's identity and every interface it registered; erase hands back the next
// element, so the walk continues from there.
void ForgetDevice(PDEVICE_OBJECT device) {
    InterfaceRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.identities.erase(device);
    auto& interfaces = registry.interfaces;
    for (auto it = interfaces.begin(); it != interfaces.end();) {
        it = it->device == device ? interfaces.erase(it) : it + 1;
    }
}

}  // namespace sim::io_internal

namespace sim::user {

// Lists enabled interfaces of the category in registration order, each with its user-mode path,
// the device's identity and its function driver's service.
std::vector<DeviceInterfaceInfo> PresentInterfaces(const GUID& category) {
    InterfaceRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    std::vector<DeviceInterfaceInfo> present;
    for (const DeviceInterface& known : registry.interfaces) {
        if (!known.enabled || !IsEqualGUIDAligned(known.category, category)) continue;
        const Identity& identity = registry.identities[known.device];
        present.push_back(DeviceInterfaceInfo{kUserPrefix + known.link, identity.instanceId,
                                              identity.description, ServiceOf(known.device)});
    }
    return present;
}

}  // namespace sim::user
