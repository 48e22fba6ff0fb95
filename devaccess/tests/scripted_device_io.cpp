/*
 * Stands in for the device I/O seam in the device list tests, answering from one shared Script of
 * devices instead of the system. The setup calls form a chain: EnumInterface stores an enumeration
 * index plus one in the interface data's Reserved field, GetInterfaceDetail copies it to the
 * device data, and the property and instance identifier queries turn it back into a device through
 * DeviceAt. OpenDevice matches a device by its exact channel path and counts the open, its closer
 * counts the close, and Control logs each request before answering it from the device's overrides
 * or from DriverReply. Overlapped calls are refused.
 */
#include "scripted_device_io.h"

#include <algorithm>
#include <cstring>

#include "devaccess/device_io.h"
#include "shared/asio_control.h"

namespace brk7::test {

// One script shared by every test of the process; ResetScript replaces it wholesale, clearing
// devices, counters and the request log.
Script& CurrentScript() {
    static Script script;
    return script;
}

void ResetScript() { CurrentScript() = Script{}; }

// Lays out the driver's serial reply for a buffer of outBytes: the full character count at the
// start, as many serial bytes as fit after the header, then a two-byte terminator. Callers pass at
// least BRK7_SERIAL_REPLY_MINIMUM_BYTES, which DriverReply checks first; at that minimum the room
// is 0, so for any non-empty serial the reply is count and terminator alone and cut is set.
std::vector<BYTE> SerialNumberReply(const std::wstring& serial, DWORD outBytes, bool* cut) {
    const size_t room = outBytes - BRK7_SERIAL_REPLY_MINIMUM_BYTES;
    const size_t copied = std::min(serial.size() * sizeof(WCHAR), room);
    std::vector<BYTE> reply(copied + BRK7_SERIAL_REPLY_MINIMUM_BYTES, 0);
    const uint32_t count = uint32_t(serial.size());
    memcpy(reply.data(), &count, sizeof count);
    memcpy(reply.data() + BRK7_SERIAL_REPLY_HEADER_BYTES, serial.data(), copied);
    // Rounding copied down to whole characters puts the terminator on a character boundary; an odd
    // room leaves a half character, which the terminator overwrites.
    const size_t terminator = BRK7_SERIAL_REPLY_HEADER_BYTES + copied / 2 * 2;
    reply[terminator] = reply[terminator + 1] = 0;
    *cut = copied < serial.size() * sizeof(WCHAR);
    return reply;
}

namespace {

template <typename T>
std::vector<BYTE> Bytes(const T& value) {
    std::vector<BYTE> bytes(sizeof value);
    memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// What the kernel driver answers to the requests the library sends while enumerating.
ScriptedReply DriverReply(const ScriptedDevice& device, DWORD code, DWORD outBytes) {
    // Only the four enumeration requests have default answers; any other code, such as a sample
    // rate read, fails unless a test overrides it.
    switch (code) {
    case IOCTL_ASIO_GET_RATE_RANGE:
        return {true, ERROR_SUCCESS, Bytes(device.rateRange)};
    case IOCTL_ASIO_GET_DSD_SUPPORT:
        return {true, ERROR_SUCCESS, Bytes(device.dsdSupported)};
    case IOCTL_ASIO_GET_BUS_SPEED:
        return {true, ERROR_SUCCESS, Bytes(device.busSpeed)};
    case IOCTL_ASIO_GET_SERIAL_NUMBER: {
        // A buffer too small for the head fails with no data; a cut serial fails with
        // ERROR_MORE_DATA but keeps its bytes, which Control then returns.
        if (outBytes < BRK7_SERIAL_REPLY_MINIMUM_BYTES) return {false, ERROR_INSUFFICIENT_BUFFER, {}};
        bool cut = false;
        std::vector<BYTE> reply = SerialNumberReply(device.serialNumber, outBytes, &cut);
        return {!cut, cut ? DWORD(ERROR_MORE_DATA) : DWORD(ERROR_SUCCESS), std::move(reply)};
    }
    default:
        return {false, ERROR_INVALID_FUNCTION, {}};
    }
}

// Tags are enumeration indices plus one, so 0 and anything past the device count map to no device.
const ScriptedDevice* DeviceAt(ULONG_PTR tag) {
    const std::vector<ScriptedDevice>& devices = CurrentScript().devices;
    return tag != 0 && tag <= devices.size() ? &devices[tag - 1] : nullptr;
}

// Sets the thread's last error and returns false, so callers can write return Fail(x) or ok ||
// Fail(x).
bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

}  // namespace
}  // namespace brk7::test

namespace brk7::device_io {

// Carries no state; every query reads the shared script.
struct InterfaceSet {};

// Points into CurrentScript().devices, so the devices must not be reassigned while the file is
// open; path is kept for the request log.
struct DeviceFile {
    const test::ScriptedDevice* device;
    std::wstring path;
};

void InterfaceSetCloser::operator()(InterfaceSet* set) const noexcept { delete set; }

UniqueInterfaceSet GetPresentInterfaces(const GUID&) noexcept {
    // Clearing setAvailable makes enumeration fail at its first step.
    if (!test::CurrentScript().setAvailable) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return UniqueInterfaceSet(new InterfaceSet);
}

bool EnumInterface(InterfaceSet&, const GUID&, DWORD index, SP_DEVICE_INTERFACE_DATA* interfaceData) noexcept {
    // Index i maps to the i-th scripted device and its tag i+1 goes into Reserved; the first index
    // past the end ends enumeration with ERROR_NO_MORE_ITEMS.
    if (index >= test::CurrentScript().devices.size()) return test::Fail(ERROR_NO_MORE_ITEMS);
    interfaceData->Reserved = index + 1;
    return true;
}

bool GetInterfaceDetail(InterfaceSet&, const SP_DEVICE_INTERFACE_DATA& interfaceData,
                        SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailBytes,
                        SP_DEVINFO_DATA* device) noexcept {
    const test::ScriptedDevice* scripted = test::DeviceAt(interfaceData.Reserved);
    // Unreadable detail fails before the size check, so no size is reported for it.
    if (!scripted->detailReadable) return test::Fail(ERROR_INVALID_PARAMETER);
    const size_t needed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                          (scripted->interfacePath.size() + 1) * sizeof(WCHAR);
    if (detail->cbSize != sizeof *detail || device->cbSize != sizeof *device) {
        return test::Fail(ERROR_INVALID_USER_BUFFER);
    }
    // The fixed part up to DevicePath plus the path and its terminator must fit in detailBytes.
    if (needed > detailBytes) return test::Fail(ERROR_INSUFFICIENT_BUFFER);
    wcscpy(detail->DevicePath, scripted->interfacePath.c_str());
    // Passing the tag on lets the property and instance identifier queries find the same device.
    device->Reserved = interfaceData.Reserved;
    return true;
}

bool GetDeviceProperty(InterfaceSet&, const SP_DEVINFO_DATA& device, DWORD property, BYTE* buffer,
                       DWORD bufferBytes, DWORD* requiredBytes) noexcept {
    const test::ScriptedDevice* scripted = test::DeviceAt(device.Reserved);
    const std::wstring* value = nullptr;
    // Only the service, when non-empty, and the description, when readable, are answered; anything
    // else fails with ERROR_INVALID_DATA.
    if (property == SPDRP_SERVICE && !scripted->service.empty()) value = &scripted->service;
    if (property == SPDRP_DEVICEDESC && scripted->descriptionReadable) value = &scripted->description;
    if (value == nullptr) return test::Fail(ERROR_INVALID_DATA);
    const DWORD bytes = DWORD((value->size() + 1) * sizeof(WCHAR));
    *requiredBytes = bytes;
    if (buffer == nullptr || bufferBytes < bytes) return test::Fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(buffer, value->c_str(), bytes);
    return true;
}

bool GetDeviceInstanceId(InterfaceSet&, const SP_DEVINFO_DATA& device, WCHAR* buffer, DWORD capacity) noexcept {
    const test::ScriptedDevice* scripted = test::DeviceAt(device.Reserved);
    if (!scripted->instanceIdReadable) return test::Fail(ERROR_INVALID_PARAMETER);
    // capacity counts characters including the terminator, so a capacity of 260 takes identifiers
    // of at most 259 characters.
    if (scripted->instanceId.size() >= capacity) return test::Fail(ERROR_INSUFFICIENT_BUFFER);
    wcscpy(buffer, scripted->instanceId.c_str());
    return true;
}

void DeviceFileCloser::operator()(DeviceFile* file) const noexcept {
    // Counted so the tests can match every open with a close.
    ++test::CurrentScript().closes;
    delete file;
}

UniqueDeviceFile OpenDevice(const WCHAR* path, IoMode) noexcept {
    for (const test::ScriptedDevice& device : test::CurrentScript().devices) {
        // The path must equal the scripted channel path exactly, case included; the I/O mode is
        // ignored.
        if (device.channelPath == path) {
            ++test::CurrentScript().opens;
            return UniqueDeviceFile(new DeviceFile{&device, path});
        }
    }
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
}

bool Control(DeviceFile& file, DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes,
             DWORD* bytesReturned) noexcept {
    const BYTE* input = static_cast<const BYTE*>(in);
    // Logged before it is answered, so refused requests appear in the log too.
    test::CurrentScript().requests.push_back({file.path, code, {input, input + inBytes}, outBytes});
    const auto found = file.device->overrides.find(code);
    // An override for the code replaces the default answer for every request with that code.
    const test::ScriptedReply reply =
        found != file.device->overrides.end() ? found->second : test::DriverReply(*file.device, code, outBytes);
    // A failure with an error status returns nothing; a warning (ERROR_MORE_DATA) returns its data.
    const bool dataReturned = reply.succeeded || reply.error == ERROR_MORE_DATA;
    // At most outBytes are copied, so a 6-byte head against a 26-byte request returns 6;
    // bytesReturned is written on every path, 0 for a failure.
    const DWORD returned = dataReturned ? DWORD(std::min<size_t>(reply.data.size(), outBytes)) : 0;
    // Nothing is copied when nothing is returned, so out may be null for requests without output.
    if (returned != 0) memcpy(out, reply.data.data(), returned);
    *bytesReturned = returned;
    return reply.succeeded || test::Fail(reply.error);
}

// The library sends no overlapped requests.
bool StartControl(DeviceFile&, DWORD, const void*, DWORD, void*, DWORD, OVERLAPPED*) noexcept {
    // Any use fails with ERROR_NOT_SUPPORTED.
    return test::Fail(ERROR_NOT_SUPPORTED);
}
bool ControlResult(DeviceFile&, OVERLAPPED*, DWORD*, bool) noexcept { return test::Fail(ERROR_NOT_SUPPORTED); }
bool CancelRequests(DeviceFile&) noexcept { return test::Fail(ERROR_NOT_SUPPORTED); }

}  // namespace brk7::device_io
