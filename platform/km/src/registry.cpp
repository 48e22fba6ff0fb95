// The registry: a tree of keys in memory. Key and value names compare case-insensitively and
// keep the spelling they were created with. Handles name a key by its path, so a key deleted
// by a test makes later calls on an open handle fail instead of touching freed memory.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "km/irql.h"
#include "km/registry.h"
#include "object_table.h"
#include "sim/registry_control.h"
#include "sim/runtime.h"

namespace {

using WideString = std::basic_string<WCHAR>;

// Serves the kernel's key and value calls, RtlQueryRegistryValues for direct entries and
// IoOpenDeviceRegistryKey from one tree under one mutex, while sim::registry lets tests build,
// inspect and write-protect that tree. SplitPath turns each path into upper-cased components, and
// FindKey walks them with the lock held, creating missing keys when asked. A key handle is a
// KeyObject in the kernel handle table that holds only its absolute path, so every value call
// resolves it again; a path that no longer resolves gives STATUS_INVALID_HANDLE. Test functions
// abort on a malformed path rather than returning an error.
WideString Upper(const WideString& text) {
    WideString upper = text;
    for (WCHAR& c : upper) c = RtlUpcaseUnicodeChar(c);
    return upper;
}

// Copies each char into one WCHAR, with no multi-byte decoding.
WideString Widen(const std::string& text) { return WideString(text.begin(), text.end()); }

// Length counts bytes, so it is divided by sizeof(WCHAR); a null string or buffer gives an empty
// name.
WideString FromUnicodeString(PCUNICODE_STRING text) {
    if (text == nullptr || text->Buffer == nullptr) return WideString();
    return WideString(text->Buffer, text->Length / sizeof(WCHAR));
}

// One value: name keeps the spelling of the latest write, and writes counts only ZwSetValueKey
// calls, which WriteCount reports.
struct StoredValue {
    WideString name;
    ULONG type;
    std::vector<UCHAR> data;
    ULONG writes = 0;
};

// Subkeys are owned through unique_ptr, so a Key* found by FindKey stays valid while siblings are
// added, and erasing a subkey frees its whole subtree. writeProtected makes the driver's value
// writes and deletes return STATUS_ACCESS_DENIED; the sim::registry setters ignore it.
struct Key {
    std::map<WideString, StoredValue> values;             // by upper-cased name
    std::map<WideString, std::unique_ptr<Key>> subkeys;   // by upper-cased name
    bool writeProtected = false;
};

struct Registry {
    std::mutex lock;
    Key root;  // "\Registry"
    // Registry path of each physical device object, as SetDeviceKey records it for
    // IoOpenDeviceRegistryKey.
    std::map<PDEVICE_OBJECT, WideString> deviceKeys;
};

Registry& State() {
    // Never deleted, so no destructor runs on the tree at program exit.
    static Registry* registry = new Registry;
    return *registry;
}

// Splits "\Registry\Machine\X" into upper-cased components below "\Registry". False when the
// path does not start there or has an empty component.
bool SplitPath(const WideString& path, std::vector<WideString>* parts) {
    static const WideString kRoot = Widen("\\REGISTRY");
    const WideString upper = Upper(path);
    // A path shorter than the root compares unequal here too, so it fails.
    if (upper.compare(0, kRoot.size(), kRoot) != 0) return false;
    size_t position = kRoot.size();
    // "\Registry" alone is the root, with no components.
    if (position == upper.size()) return true;
    // Rejects a longer first component such as "\RegistryX".
    if (upper[position] != '\\') return false;
    while (position < upper.size()) {
        const size_t start = position + 1;
        size_t end = upper.find('\\', start);
        if (end == WideString::npos) end = upper.size();
        // An empty component, as in "\Registry\A\\B" or a trailing backslash, makes the whole path
        // invalid. Example: "\Registry\Machine\X" yields MACHINE and X.
        if (end == start) return false;
        // Components are appended, so the caller passes an empty vector.
        parts->push_back(upper.substr(start, end - start));
        position = end;
    }
    return true;
}

// Caller holds the registry lock.
Key* FindKey(const WideString& path, bool create, bool* created = nullptr) {
    std::vector<WideString> parts;
    // A malformed path gives null whether or not create is set.
    if (!SplitPath(path, &parts)) return nullptr;
    Key* key = &State().root;
    for (const WideString& part : parts) {
        auto found = key->subkeys.find(part);
        if (found == key->subkeys.end()) {
            if (!create) return nullptr;
            found = key->subkeys.emplace(part, std::make_unique<Key>()).first;
            // Only ever set to true; the caller starts it at false so it reports whether any
            // component was created.
            if (created != nullptr) *created = true;
        }
        key = found->second.get();
    }
    return key;
}

class KeyObject : public sim::KernelObject {
public:
    // Holds only the path, not a Key*, so deleting the key cannot leave the handle pointing at
    // freed memory.
    explicit KeyObject(WideString path) : path(std::move(path)) {}
    const char* TypeName() const override { return "Key"; }
    const WideString path;
};

std::shared_ptr<KeyObject> LookupKey(HANDLE handle, const char* call) {
    // A closed handle and a handle to another object type both fail the cast and bugcheck the same
    // way.
    auto object = std::dynamic_pointer_cast<KeyObject>(sim::LookupHandle(handle));
    if (object == nullptr) {
        sim::BugCheck(0x93 /* INVALID_KERNEL_HANDLE */, ULONG_PTR(handle), 0, 0, 0,
                      "%s with %p, which is not an open key handle", call, handle);
    }
    return object;
}

// The absolute path an OBJECT_ATTRIBUTES names, or empty when it is malformed.
WideString ResolvePath(POBJECT_ATTRIBUTES attributes, const char* call) {
    sim::RequireArgument(attributes, call, "ObjectAttributes");
    sim::RequireArgument(attributes->ObjectName, call, "ObjectAttributes->ObjectName");
    const WideString name = FromUnicodeString(attributes->ObjectName);
    // Without a root directory the name must itself be absolute.
    if (attributes->RootDirectory == nullptr) return name;
    const auto root = LookupKey(attributes->RootDirectory, call);
    // An empty name opens the root directory's own key again.
    if (name.empty()) return root->path;
    // Example: root "\Registry\Machine" and name "Soft" give "\Registry\Machine\Soft".
    return root->path + WCHAR('\\') + name;
}

NTSTATUS OpenOrCreate(PHANDLE keyHandle, POBJECT_ATTRIBUTES attributes, bool create,
                      PULONG disposition, const char* call) {
    sim::RequireIrql(PASSIVE_LEVEL, call);
    sim::RequireArgument(keyHandle, call, "KeyHandle");
    const WideString path = ResolvePath(attributes, call);
    Registry& registry = State();
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        std::vector<WideString> parts;
        // Checked apart from FindKey so a malformed path gives STATUS_OBJECT_PATH_NOT_FOUND while
        // a missing key gives STATUS_OBJECT_NAME_NOT_FOUND.
        if (!SplitPath(path, &parts)) return STATUS_OBJECT_PATH_NOT_FOUND;
        bool created = false;
        // With create set, FindKey fails only on a malformed path, which was already rejected, so
        // only ZwOpenKey reaches this status.
        if (FindKey(path, create, &created) == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    *keyHandle = sim::InsertHandle(std::make_shared<KeyObject>(path));
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes) {
    return OpenOrCreate(keyHandle, objectAttributes, false, nullptr, "ZwOpenKey");
}

NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                     ULONG titleIndex, PUNICODE_STRING keyClass, ULONG createOptions,
                     PULONG disposition) {
    return OpenOrCreate(keyHandle, objectAttributes, true, disposition, "ZwCreateKey");
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS informationClass, PVOID keyValueInformation,
                         ULONG length, PULONG resultLength) {
    sim::RequireIrql(PASSIVE_LEVEL, "ZwQueryValueKey");
    sim::RequireArgument(valueName, "ZwQueryValueKey", "ValueName");
    sim::RequireArgument(resultLength, "ZwQueryValueKey", "ResultLength");
    // Only KeyValuePartialInformation is answered; other classes are rejected before the handle is
    // looked up.
    if (informationClass != KeyValuePartialInformation) return STATUS_INVALID_PARAMETER;
    const auto key = LookupKey(keyHandle, "ZwQueryValueKey");
    Registry& registry = State();
    std::lock_guard<std::mutex> guard(registry.lock);
    Key* node = FindKey(key->path, false);
    if (node == nullptr) return STATUS_INVALID_HANDLE;  // deleted while open
    const auto found = node->values.find(Upper(FromUnicodeString(valueName)));
    if (found == node->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    const StoredValue& value = found->second;
    // Size of TitleIndex, Type and DataLength ahead of the data: with three ULONGs that is 12, so
    // a DWORD value needs 16.
    const ULONG header = ULONG(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
    const ULONG needed = header + ULONG(value.data.size());
    *resultLength = needed;
    // A buffer that cannot hold the header gets nothing written.
    if (length < header) return STATUS_BUFFER_TOO_SMALL;
    if (keyValueInformation == nullptr) return STATUS_INVALID_PARAMETER;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(keyValueInformation);
    info->TitleIndex = 0;
    info->Type = value.type;
    info->DataLength = ULONG(value.data.size());
    // Copies what fits after the header: length 14 for a DWORD copies 2 bytes and returns
    // STATUS_BUFFER_OVERFLOW.
    const ULONG copied = length - header < value.data.size() ? length - header : ULONG(value.data.size());
    if (copied != 0) memcpy(info->Data, value.data.data(), copied);
    return copied < value.data.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type,
                       PVOID data, ULONG dataSize) {
    sim::RequireIrql(PASSIVE_LEVEL, "ZwSetValueKey");
    sim::RequireArgument(valueName, "ZwSetValueKey", "ValueName");
    // Data may be null only when there is none to store.
    if (dataSize != 0) sim::RequireArgument(data, "ZwSetValueKey", "Data");
    const auto key = LookupKey(keyHandle, "ZwSetValueKey");
    Registry& registry = State();
    std::lock_guard<std::mutex> guard(registry.lock);
    Key* node = FindKey(key->path, false);
    if (node == nullptr) return STATUS_INVALID_HANDLE;
    if (node->writeProtected) return STATUS_ACCESS_DENIED;
    const WideString name = FromUnicodeString(valueName);
    // Creates the value on first write; a later write with other spelling keeps the same entry but
    // takes the new spelling.
    StoredValue& value = node->values[Upper(name)];
    value.name = name;
    value.type = type;
    value.data.assign(static_cast<PUCHAR>(data), static_cast<PUCHAR>(data) + dataSize);
    // Counted even when type and data are unchanged.
    ++value.writes;
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName) {
    sim::RequireIrql(PASSIVE_LEVEL, "ZwDeleteValueKey");
    sim::RequireArgument(valueName, "ZwDeleteValueKey", "ValueName");
    const auto key = LookupKey(keyHandle, "ZwDeleteValueKey");
    Registry& registry = State();
    std::lock_guard<std::mutex> guard(registry.lock);
    Key* node = FindKey(key->path, false);
    if (node == nullptr) return STATUS_INVALID_HANDLE;
    if (node->writeProtected) return STATUS_ACCESS_DENIED;
    // A name that has no value gives STATUS_OBJECT_NAME_NOT_FOUND rather than success.
    return node->values.erase(Upper(FromUnicodeString(valueName))) != 0 ? STATUS_SUCCESS
                                                                       : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Direct queries only, which is all the driver uses: each entry copies its value (or its
// default) into EntryContext. Values larger than a ULONG are not supported by direct queries
// without a typed buffer, so they fail the query with STATUS_BUFFER_TOO_SMALL.
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable,
                                PVOID context, PVOID environment) {
    sim::RequireIrql(PASSIVE_LEVEL, "RtlQueryRegistryValues");
    sim::RequireArgument(path, "RtlQueryRegistryValues", "Path");
    sim::RequireArgument(queryTable, "RtlQueryRegistryValues", "QueryTable");
    // Only absolute paths are resolved; other relativeTo values are rejected.
    if (relativeTo != RTL_REGISTRY_ABSOLUTE) return STATUS_INVALID_PARAMETER;
    Registry& registry = State();
    std::lock_guard<std::mutex> guard(registry.lock);
    Key* node = FindKey(WideString(path), false);
    if (node == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The table ends at the first entry whose QueryRoutine and Name are both null.
    for (PRTL_QUERY_REGISTRY_TABLE entry = queryTable;
         entry->QueryRoutine != nullptr || entry->Name != nullptr; ++entry) {
        // Any entry with a routine, or without RTL_QUERY_REGISTRY_DIRECT, bugchecks.
        if (!(entry->Flags & RTL_QUERY_REGISTRY_DIRECT) || entry->QueryRoutine != nullptr) {
            sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                          "RtlQueryRegistryValues: the simulation supports direct queries only");
        }
        const auto found = node->values.find(Upper(WideString(entry->Name)));
        // With type checking, the top byte of DefaultType is the expected type.
        const ULONG defaultType = entry->DefaultType & ((1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1);
        const void* data;
        ULONG type;
        size_t size;
        if (found != node->values.end()) {
            type = found->second.type;
            data = found->second.data.data();
            size = found->second.data.size();
        } else if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
            // The query stops here, and entries earlier in the table have already been written.
            return STATUS_OBJECT_NAME_NOT_FOUND;
        } else if (defaultType != REG_NONE) {
            type = defaultType;
            data = entry->DefaultData;
            size = entry->DefaultLength;
        } else {
            // A missing value with a REG_NONE default leaves EntryContext untouched.
            continue;
        }
        // Only a stored value is type checked; a default is used whatever its type.
        if ((entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK) &&
            type != (entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) &&
            found != node->values.end()) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        // A stored value or default longer than four bytes fails the whole query, leaving earlier
        // entries written.
        if (size > sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
        // Data of up to four bytes is stored as it is: a value with none leaves the caller's
        // variable as it was, and has no data to copy from.
        if (size != 0) memcpy(entry->EntryContext, data, size);
    }
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType,
                                 ACCESS_MASK desiredAccess, PHANDLE deviceRegKey) {
    sim::RequireIrql(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
    sim::RequireArgument(deviceRegKey, "IoOpenDeviceRegistryKey", "DeviceRegKey");
    // Only the device key type is answered.
    if (devInstKeyType != PLUGPLAY_REGKEY_DEVICE) return STATUS_INVALID_PARAMETER;
    WideString path;
    {
        Registry& registry = State();
        std::lock_guard<std::mutex> guard(registry.lock);
        const auto found = registry.deviceKeys.find(deviceObject);
        // Only a device object given a path with SetDeviceKey is accepted.
        if (found == registry.deviceKeys.end()) {
            sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(deviceObject), 0, 0,
                          "IoOpenDeviceRegistryKey needs a physical device object; %p is not one",
                          deviceObject);
        }
        path = found->second;
        // Creates the key path on first open, so a driver can open a device key a test has not
        // filled.
        FindKey(path, true);
    }
    *deviceRegKey = sim::InsertHandle(std::make_shared<KeyObject>(path));
    return STATUS_SUCCESS;
}

}  // extern "C"

namespace sim::registry {

void Clear() {
    Registry& registry = State();
    std::lock_guard<std::mutex> guard(registry.lock);
    // Replaces the whole tree; device paths stay recorded, and open handles fail from now on with
    // STATUS_INVALID_HANDLE.
    registry.root = Key();
}

void CreateKey(const std::string& path) {
    std::lock_guard<std::mutex> guard(State().lock);
    if (FindKey(Widen(path), true) == nullptr) abort();  // a malformed path is a test bug
}

void DeleteKey(const std::string& path) {
    std::vector<WideString> parts;
    // A malformed path or "\Registry" itself aborts.
    if (!SplitPath(Widen(path), &parts) || parts.empty()) abort();
    std::lock_guard<std::mutex> guard(State().lock);
    WideString parentPath = Widen("\\Registry");
    // Rebuilds the parent path from the upper-cased components, which FindKey matches regardless
    // of case.
    for (size_t i = 0; i + 1 < parts.size(); ++i) parentPath += WCHAR('\\') + parts[i];
    // A missing parent or key is ignored; erasing the key frees all its subkeys and values.
    if (Key* parent = FindKey(parentPath, false)) parent->subkeys.erase(parts.back());
}

bool KeyExists(const std::string& path) {
    std::lock_guard<std::mutex> guard(State().lock);
    return FindKey(Widen(path), false) != nullptr;
}

void SetValue(const std::string& path, const std::string& name, ULONG type, std::vector<UCHAR> data) {
    std::lock_guard<std::mutex> guard(State().lock);
    // Creates the key path when missing, like CreateKey.
    Key* key = FindKey(Widen(path), true);
    if (key == nullptr) abort();
    // Unlike ZwSetValueKey, this does not count a write and ignores writeProtected.
    StoredValue& value = key->values[Upper(Widen(name))];
    value.name = Widen(name);
    value.type = type;
    value.data = std::move(data);
}

void SetDword(const std::string& path, const std::string& name, ULONG value) {
    std::vector<UCHAR> data(sizeof value);
    // The ULONG is stored in host byte order, as four bytes.
    memcpy(data.data(), &value, sizeof value);
    SetValue(path, name, REG_DWORD, std::move(data));
}

void DeleteValue(const std::string& path, const std::string& name) {
    std::lock_guard<std::mutex> guard(State().lock);
    if (Key* key = FindKey(Widen(path), false)) key->values.erase(Upper(Widen(name)));
}

std::optional<Value> GetValue(const std::string& path, const std::string& name) {
    std::lock_guard<std::mutex> guard(State().lock);
    Key* key = FindKey(Widen(path), false);
    if (key == nullptr) return std::nullopt;
    const auto found = key->values.find(Upper(Widen(name)));
    if (found == key->values.end()) return std::nullopt;
    // Returns a copy of the data, so later writes do not change it.
    return Value{found->second.type, found->second.data};
}

std::optional<ULONG> GetDword(const std::string& path, const std::string& name) {
    const auto value = GetValue(path, name);
    // Anything but a REG_DWORD of exactly four bytes reads as absent.
    if (!value || value->type != REG_DWORD || value->data.size() != sizeof(ULONG)) return std::nullopt;
    ULONG result;
    memcpy(&result, value->data.data(), sizeof result);
    return result;
}

void SetWriteProtected(const std::string& path, bool writeProtected) {
    std::lock_guard<std::mutex> guard(State().lock);
    // Creates the key when missing, so a key can be protected before anything writes to it.
    Key* key = FindKey(Widen(path), true);
    if (key == nullptr) abort();
    key->writeProtected = writeProtected;
}

ULONG WriteCount(const std::string& path, const std::string& name) {
    std::lock_guard<std::mutex> guard(State().lock);
    Key* key = FindKey(Widen(path), false);
    // A missing key or value reads as zero writes.
    if (key == nullptr) return 0;
    const auto found = key->values.find(Upper(Widen(name)));
    return found == key->values.end() ? 0 : found->second.writes;
}

void SetDeviceKey(PDEVICE_OBJECT physicalDeviceObject, const std::string& path) {
    std::lock_guard<std::mutex> guard(State().lock);
    // The path is only checked when a driver opens the device key; a second call replaces the
    // recorded path.
    State().deviceKeys[physicalDeviceObject] = Widen(path);
}

void ForgetDeviceKey(PDEVICE_OBJECT physicalDeviceObject) {
    std::lock_guard<std::mutex> guard(State().lock);
    // Open handles to the device key keep their path and stay usable.
    State().deviceKeys.erase(physicalDeviceObject);
}

}  // namespace sim::registry
