/*
 * Implements the control-channel requests of DEVICE_ENTRY. control opens the control path
 * synchronously, issues one DeviceIoControl through the device I/O seam and closes the file; read,
 * writeValue and command are fixed shapes of it. fill copies the names and then reads the device's
 * properties in a set order, stopping at the first failure. The serial number takes two requests:
 * one that learns its length and one that fetches it whole.
 */
#include "device_entry.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "device_io.h"
#include "shared/asio_control.h"
#include "wide_text.h"

namespace brk7 {
namespace {

// The empty wide literal joined to the macro's literal makes the whole suffix a wide string.
constexpr WCHAR kControlChannelSuffix[] = L"" BRK7_ASIO_REFERENCE_STRING;

}  // namespace

bool DEVICE_ENTRY::control(DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes,
                           DWORD* bytesReturned) const noexcept {
    DWORD localBytes = 0;
    // A caller that passes null still gets a counter to write to, so the seam always has somewhere
    // to store the byte count.
    DWORD* returned = bytesReturned != nullptr ? bytesReturned : &localBytes;
    *returned = 0;
    bool succeeded = false;
    DWORD error = ERROR_SUCCESS;
    {
        // The inner block closes the file before the saved error is restored.
        const device_io::UniqueDeviceFile file = device_io::OpenDevice(controlPath, device_io::IoMode::kSynchronous);
        if (!file) return false;
        succeeded = device_io::Control(*file, code, in, inBytes, out, outBytes, returned);
        error = GetLastError();
    }
    // Closing the handle must not hide why the request failed.
    SetLastError(error);
    return succeeded;
}

bool DEVICE_ENTRY::read(DWORD code, void* out, DWORD bytes) const noexcept {
    DWORD returned = 0;
    // A reply of any other size fails, even when the request itself succeeded.
    return control(code, nullptr, 0, out, bytes, &returned) && returned == bytes;
}

bool DEVICE_ENTRY::writeValue(DWORD code, DWORD value) const noexcept {
    return control(code, &value, sizeof value, nullptr, 0);
}

bool DEVICE_ENTRY::command(DWORD code) const noexcept { return control(code, nullptr, 0, nullptr, 0); }

bool DEVICE_ENTRY::fill(const WCHAR* interfacePath, const WCHAR* deviceDescription,
                        const WCHAR* deviceInstanceId) noexcept {
    // The path and the identifier must fit whole, but the description may be cut, since a cut
    // description addresses nothing.
    if (!wide_text::CopyWhole(controlPath, interfacePath, kControlChannelSuffix)) return false;
    wide_text::CopyCut(description, deviceDescription);
    if (!wide_text::CopyWhole(instanceId, deviceInstanceId)) return false;
    // Evaluation stops at the first failing read, so later fields keep their defaults.
    return readRateRange() && readDsdSupport() && readSerialNumber() && readBusSpeed();
}

bool DEVICE_ENTRY::readRateRange() noexcept {
    DWORD range[2] = {};
    if (!read(IOCTL_ASIO_GET_RATE_RANGE, range, sizeof range)) return false;
    rateRange[0] = range[0];
    rateRange[1] = range[1];
    return true;
}

DWORD DEVICE_ENTRY::readSampleRate() const noexcept {
    DWORD rate = 0;
    return read(IOCTL_ASIO_GET_SAMPLE_RATE, &rate, sizeof rate) ? rate : 0;
}

bool DEVICE_ENTRY::writeSampleRate(DWORD rate) const noexcept {
    return writeValue(IOCTL_ASIO_SET_SAMPLE_RATE, rate);
}

bool DEVICE_ENTRY::readDsdSupport() noexcept {
    DWORD supported = 0;
    const bool succeeded = read(IOCTL_ASIO_GET_DSD_SUPPORT, &supported, sizeof supported);
    dsdSupported = succeeded ? supported : 0;
    return succeeded;
}

bool DEVICE_ENTRY::readSerialNumber() noexcept {
    // The reply is a 32-bit count of UTF-16 characters, the characters that fit, and a 16-bit
    // terminator. A reply with room for no character tells the count; the driver reports such a
    // cut reply as ERROR_MORE_DATA, or as success for an empty serial number.
    BYTE head[BRK7_SERIAL_REPLY_MINIMUM_BYTES] = {};
    DWORD returned = 0;
    const bool whole = control(IOCTL_ASIO_GET_SERIAL_NUMBER, nullptr, 0, head, sizeof head, &returned);
    // A success counts only if exactly the head came back; a failure counts only as
    // ERROR_MORE_DATA. Any other outcome rejects the serial number.
    const bool accepted = whole ? returned == sizeof head : GetLastError() == ERROR_MORE_DATA;
    if (!accepted) return false;
    uint32_t count = 0;
    memcpy(&count, head, sizeof count);

    // The count is the driver's word: size the full reply without overflow, and refuse one that no
    // request can carry.
    const uint64_t replyBytes = uint64_t(count) * sizeof(WCHAR) + BRK7_SERIAL_REPLY_MINIMUM_BYTES;
    if (replyBytes > MAXDWORD) return false;
    // The buffer is zeroed and allocated without throwing; running out of memory fails the read.
    const std::unique_ptr<BYTE[]> reply(new (std::nothrow) BYTE[size_t(replyBytes)]());
    if (!reply) return false;
    // read demands the full size, so a serial number whose length changed between the two requests
    // fails here.
    if (!read(IOCTL_ASIO_GET_SERIAL_NUMBER, reply.get(), DWORD(replyBytes))) return false;
    // The characters start after the header; CopyCut takes `count` of them, cut to the field.
    wide_text::CopyCut(serialNumber, reinterpret_cast<const WCHAR*>(reply.get() + BRK7_SERIAL_REPLY_HEADER_BYTES),
                       count);
    return true;
}

bool DEVICE_ENTRY::readBusSpeed() noexcept {
    DWORD speed = 0;
    if (!read(IOCTL_ASIO_GET_BUS_SPEED, &speed, sizeof speed)) return false;
    busSpeed = speed;
    return true;
}

DWORD DEVICE_ENTRY::getWaveFormat() const noexcept {
    DWORD format = 0;
    return read(IOCTL_ASIO_GET_WAVE_FORMAT, &format, sizeof format) ? format : 0;
}

bool DEVICE_ENTRY::setWaveFormat(DWORD format) const noexcept {
    return writeValue(IOCTL_ASIO_SET_WAVE_FORMAT, format);
}

// The outcome of these error injections is not reported to the caller.
void DEVICE_ENTRY::injectCaptureError() const noexcept { command(IOCTL_ASIO_INJECT_CAPTURE_ERROR); }

void DEVICE_ENTRY::injectPlaybackError() const noexcept { command(IOCTL_ASIO_INJECT_PLAYBACK_ERROR); }

bool DEVICE_ENTRY::setLatencyFrames(DWORD frames) const noexcept {
    return writeValue(IOCTL_ASIO_SET_LATENCY_FRAMES, frames);
}

bool DEVICE_ENTRY::setFifoPrefill(DWORD frames) const noexcept {
    return writeValue(IOCTL_ASIO_SET_FIFO_PREFILL, frames);
}

}  // namespace brk7
