// One audio interface the kernel driver serves, as user mode knows it, and the synchronous
// requests on its control channel.
//
// Every request opens the control channel anew, sends one request and closes the handle whatever
// the outcome, so the requests work whether or not another process holds the device for
// streaming, and entries can be used from several threads at once. No request throws.
#pragma once

#include <windows.h>

#include <cstddef>

namespace brk7 {

constexpr size_t kInstanceIdCharacters = 260;
constexpr size_t kControlPathCharacters = 260;
constexpr size_t kDescriptionCharacters = 128;
constexpr size_t kSerialNumberCharacters = 128;

struct DEVICE_ENTRY {
    // The device instance identifier of the device setup API: the key by which a device is
    // selected and remembered.
    WCHAR instanceId[kInstanceIdCharacters] = {};
    // The file name of the control channel: the lower-cased interface path, cut where the wave
    // filter's reference part begins, followed by "\asio".
    WCHAR controlPath[kControlPathCharacters] = {};
    WCHAR description[kDescriptionCharacters] = {};  // the device description
    DWORD rateRange[2] = {};                         // lowest and highest supported rate, Hz
    DWORD dsdSupported = 0;                          // 1 when the device plays DSD, else 0
    WCHAR serialNumber[kSerialNumberCharacters] = {};  // the USB serial number, cut to fit
    DWORD busSpeed = 0;                              // 1 full speed, 2 high speed

    // One request: the success flag of DeviceIoControl, with the bytes the driver returned in
    // *bytesReturned when given. The last error tells why a request failed; a channel that
    // cannot be opened fails the request before anything is sent.
    bool control(DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes,
                 DWORD* bytesReturned = nullptr) const noexcept;
    // A request without input that must return exactly `bytes` bytes.
    bool read(DWORD code, void* out, DWORD bytes) const noexcept;
    // A request with a 32-bit value as input and no output.
    bool writeValue(DWORD code, DWORD value) const noexcept;
    // A request with neither input nor output.
    bool command(DWORD code) const noexcept;

    // Builds the entry from an interface path (already lower-cased and cut), a description and an
    // instance identifier, then reads the rate range, DSD support, serial number and bus speed.
    // False when a request fails or answers with other than the expected byte count, or when
    // the path or the identifier does not fit its field (a cut name would address another file
    // or another device).
    bool fill(const WCHAR* interfacePath, const WCHAR* deviceDescription, const WCHAR* deviceInstanceId) noexcept;

    bool readRateRange() noexcept;  // into rateRange; true if exactly 8 bytes came back
    DWORD readSampleRate() const noexcept;  // 0 on any failure
    bool writeSampleRate(DWORD rate) const noexcept;
    bool readDsdSupport() noexcept;  // into dsdSupported, which becomes 0 on failure
    // Into serialNumber, which holds at most 127 characters: a longer number is cut.
    bool readSerialNumber() noexcept;
    bool readBusSpeed() noexcept;  // into busSpeed; true if exactly 4 bytes came back
    DWORD getWaveFormat() const noexcept;  // the driver-wide sample type, 0 on failure
    bool setWaveFormat(DWORD format) const noexcept;
    void injectCaptureError() const noexcept;
    void injectPlaybackError() const noexcept;
    bool setLatencyFrames(DWORD frames) const noexcept;
    bool setFifoPrefill(DWORD frames) const noexcept;
};

static_assert(offsetof(DEVICE_ENTRY, controlPath) == 520, "entry layout");
static_assert(offsetof(DEVICE_ENTRY, description) == 1040, "entry layout");
static_assert(offsetof(DEVICE_ENTRY, rateRange) == 1296, "entry layout");
static_assert(offsetof(DEVICE_ENTRY, dsdSupported) == 1304, "entry layout");
static_assert(offsetof(DEVICE_ENTRY, serialNumber) == 1308, "entry layout");
static_assert(offsetof(DEVICE_ENTRY, busSpeed) == 1564, "entry layout");
static_assert(sizeof(DEVICE_ENTRY) == 1568, "entry layout");

}  // namespace brk7
