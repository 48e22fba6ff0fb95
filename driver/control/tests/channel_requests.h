// The private channel as a program reaches it: the control path of a device, found as the
// device access library finds it (the audio interface path, cut where the driver's reference
// part begins, with "\asio" appended), and requests with the caller's buffers as byte vectors.
#pragma once

#include <string>
#include <vector>

#include "kernel_platform.h"
#include "sim/user_io.h"

namespace channeltest {

using Bytes = std::vector<UCHAR>;

// The reference part of the driver's filter interfaces, lower case as the client searches it.
inline const std::u16string kFilterReference = u"\\{13de0778-6592-4dc4-8702-411e14605ad7}";

// The control path of the device with `instanceId`; empty when the driver serves no such device.
inline std::u16string AsioControlPath(const std::string& instanceId) {
    const std::u16string instance(instanceId.begin(), instanceId.end());
    for (const sim::user::DeviceInterfaceInfo& info : sim::user::PresentInterfaces(KSCATEGORY_AUDIO)) {
        if (info.instanceId != instance || info.service != u"BRK7AUDIO") continue;
        std::u16string lower = info.path;
        for (char16_t& c : lower) c = c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
        const size_t cut = lower.find(kFilterReference);
        if (cut != std::u16string::npos) return lower.substr(0, cut) + u"\\asio";
    }
    return {};
}

inline Bytes Value(ULONG value) {
    return {UCHAR(value), UCHAR(value >> 8), UCHAR(value >> 16), UCHAR(value >> 24)};
}

inline ULONG ValueAt(const Bytes& bytes, size_t offset) {
    ULONG value = 0;
    for (size_t i = 0; i < 4 && offset + i < bytes.size(); ++i) value |= ULONG(bytes[offset + i]) << (8 * i);
    return value;
}

struct Reply {
    NTSTATUS status;
    ULONG_PTR information;
    Bytes bytes;  // the output buffer after the request, outLength bytes
};

// One request on an open handle, with an output buffer of `outLength` bytes filled with 0xEE.
inline Reply ControlRequest(sim::user::File& file, ULONG code, const Bytes& in = {}, ULONG outLength = 0) {
    Reply reply{};
    reply.bytes.assign(outLength, 0xEE);
    const sim::user::IoResult result =
        sim::user::DeviceIoControl(file, code, in.empty() ? nullptr : in.data(), ULONG(in.size()),
                                   reply.bytes.empty() ? nullptr : reply.bytes.data(), outLength);
    reply.status = result.status;
    reply.information = result.information;
    return reply;
}

}  // namespace channeltest
