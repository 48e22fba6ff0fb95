#include "device_list.h"

#include <algorithm>
#include <cwchar>
#include <new>
#include <type_traits>

#include "device_io.h"
#include "wide_text.h"

namespace brk7 {

// {6994AD04-93EF-11D0-A3CC-00A0C9223196}
const GUID kAudioInterfaceCategory = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

namespace {

// The service of the kernel driver; compared case-sensitively, as the setup API reports it.
constexpr WCHAR kDriverService[] = L"BRK7AUDIO";
// The reference part of the driver's wave filter interface, lower-cased like the paths it is
// searched in. What comes before it names the device; the control channel is that name + "\asio".
constexpr WCHAR kWaveFilterReference[] = L"\\{13de0778-6592-4dc4-8702-411e14605ad7}";
// An interface path is searched in its first 260 characters.
constexpr size_t kSearchedPathCharacters = 260;
// The interface detail: the header's size field followed by room for 262 path characters.
constexpr DWORD kInterfaceDetailBytes = sizeof(DWORD) + 262 * sizeof(WCHAR);
// The instance identifier is read into 261 characters: 260 and the terminator.
constexpr DWORD kInstanceIdBufferCharacters = 261;

static_assert(kInterfaceDetailBytes == 528, "interface detail buffer");
// The sort compares with wcscmp: on Windows wchar_t is an unsigned 16-bit code unit, so that is
// the ordinal comparison by UTF-16 code units.
static_assert(sizeof(wchar_t) == 2 && std::is_unsigned_v<wchar_t>, "UTF-16 code units");

// A string property of the device, read as the setup API is asked: its size first, then the
// value. Null when the device lacks it or it cannot be read.
std::unique_ptr<WCHAR[]> ReadStringProperty(device_io::InterfaceSet& set, const SP_DEVINFO_DATA& device,
                                            DWORD property) noexcept {
    DWORD requiredBytes = 0;
    if (device_io::GetDeviceProperty(set, device, property, nullptr, 0, &requiredBytes) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || requiredBytes == 0) {
        return nullptr;
    }
    // Zeroed, with one character beyond the value: a registry string need not be terminated.
    const size_t characters = (size_t(requiredBytes) + sizeof(WCHAR) - 1) / sizeof(WCHAR) + 1;
    std::unique_ptr<WCHAR[]> value(new (std::nothrow) WCHAR[characters]());
    if (!value) return nullptr;
    if (!device_io::GetDeviceProperty(set, device, property, reinterpret_cast<BYTE*>(value.get()), requiredBytes,
                                      &requiredBytes)) {
        return nullptr;
    }
    return value;
}

bool IsBoundToDriverService(device_io::InterfaceSet& set, const SP_DEVINFO_DATA& device) noexcept {
    const std::unique_ptr<WCHAR[]> service = ReadStringProperty(set, device, SPDRP_SERVICE);
    return service && wcscmp(service.get(), kDriverService) == 0;
}

// The interface path lower-cased and cut where the wave filter's reference part begins; false
// when the path has no such part. Every interface of the device whose reference string begins
// with that part passes.
bool CutAtWaveFilterReference(const WCHAR* interfacePath, WCHAR (&devicePath)[kSearchedPathCharacters + 1]) noexcept {
    wide_text::CopyCut(devicePath, interfacePath);
    CharLowerBuffW(devicePath, DWORD(wcslen(devicePath)));
    WCHAR* const reference = wcsstr(devicePath, kWaveFilterReference);
    if (reference == nullptr) return false;
    *reference = 0;
    return true;
}

bool SerialNumberBefore(const std::unique_ptr<DEVICE_ENTRY>& a, const std::unique_ptr<DEVICE_ENTRY>& b) noexcept {
    return wcscmp(a->serialNumber, b->serialNumber) < 0;
}

}  // namespace

CDeviceList::CDeviceList() noexcept {
    try {
        m_entries.reserve(8);
    } catch (const std::bad_alloc&) {
        // The list grows as it fills; reserving is only a head start.
    }
}

int CDeviceList::enumerate() noexcept {
    clear();
    const device_io::UniqueInterfaceSet set = device_io::GetPresentInterfaces(kAudioInterfaceCategory);
    if (!set) return 0;

    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    for (DWORD index = 0; device_io::EnumInterface(*set, kAudioInterfaceCategory, index, &interfaceData); ++index) {
        const std::unique_ptr<BYTE[]> detailBuffer(new (std::nothrow) BYTE[kInterfaceDetailBytes]);
        if (!detailBuffer) break;
        auto* const detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detailBuffer.get());
        detail->cbSize = sizeof *detail;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!device_io::GetInterfaceDetail(*set, interfaceData, detail, kInterfaceDetailBytes, &device)) continue;
        // The search below stays inside the buffer even if the path came back unterminated.
        detailBuffer[kInterfaceDetailBytes - 2] = detailBuffer[kInterfaceDetailBytes - 1] = 0;

        if (!IsBoundToDriverService(*set, device)) continue;
        WCHAR devicePath[kSearchedPathCharacters + 1];
        if (!CutAtWaveFilterReference(detail->DevicePath, devicePath)) continue;
        const std::unique_ptr<WCHAR[]> description = ReadStringProperty(*set, device, SPDRP_DEVICEDESC);
        if (!description) continue;
        WCHAR instanceId[kInstanceIdBufferCharacters];
        if (!device_io::GetDeviceInstanceId(*set, device, instanceId, kInstanceIdBufferCharacters)) continue;
        instanceId[kInstanceIdBufferCharacters - 1] = 0;

        std::unique_ptr<DEVICE_ENTRY> entry(new (std::nothrow) DEVICE_ENTRY);
        if (!entry || !entry->fill(devicePath, description.get(), instanceId)) continue;
        try {
            m_entries.push_back(std::move(entry));
        } catch (const std::bad_alloc&) {
            // No room to keep it: the device is left out like one whose entry could not be made.
        }
    }
    std::sort(m_entries.begin(), m_entries.end(), SerialNumberBefore);
    return 0;
}

DEVICE_ENTRY* CDeviceList::at(size_t index) noexcept {
    return index < m_entries.size() ? m_entries[index].get() : nullptr;
}

const DEVICE_ENTRY* CDeviceList::at(size_t index) const noexcept {
    return index < m_entries.size() ? m_entries[index].get() : nullptr;
}

size_t CDeviceList::findByInstanceId(const WCHAR* id) const noexcept {
    if (id == nullptr) return m_entries.size();
    for (size_t index = 0; index < m_entries.size(); ++index) {
        if (CompareStringOrdinal(m_entries[index]->instanceId, -1, id, -1, TRUE) == CSTR_EQUAL) return index;
    }
    return m_entries.size();
}

}  // namespace brk7
