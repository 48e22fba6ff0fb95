#include "report_text.h"

#include <cstdarg>
#include <cstdio>

namespace brk7sim {
namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string Join(const std::vector<uint32_t>& values, const char* separator) {
    std::string joined;
    for (const uint32_t value : values) joined += (joined.empty() ? "" : separator) + std::to_string(value);
    return joined.empty() ? "-" : joined;
}

std::string Join(const std::vector<std::string>& values) {
    std::string joined;
    for (const std::string& value : values) joined += (joined.empty() ? "" : "/") + value;
    return joined.empty() ? "no known format" : joined;
}

std::string DescribeEndpoint(const char* role, const std::optional<EndpointReport>& endpoint) {
    if (!endpoint) return Format("%s endpoint: none", role);
    return Format("%s endpoint 0x%02X: %s %s, wMaxPacketSize %u, bInterval %u", role, endpoint->address,
                  endpoint->sync.c_str(), endpoint->usage.c_str(), endpoint->maxPacketSize, endpoint->interval);
}

std::string DescribeRates(const AlternateReport& alternate) {
    if (!alternate.rates) return "rates from the clock";
    if (alternate.continuousRates && alternate.rates->size() == 2) {
        return Format("%u to %u Hz", (*alternate.rates)[0], (*alternate.rates)[1]);
    }
    return Join(*alternate.rates, ", ") + " Hz";
}

void WriteEntities(const AudioModelReport& audio, std::ostream& out) {
    out << "\nEntities (" << audio.entities.size() << "):\n";
    for (const EntityReport& entity : audio.entities) {
        out << Format("  %3u  %-15s subtype %2u", entity.id, entity.kind.c_str(), entity.subtype);
        if (entity.terminalType) out << Format("  type 0x%04X", *entity.terminalType);
        if (entity.clockId) out << Format("  clock %u", *entity.clockId);
        out << "  sources " << Join(entity.sourceIds, ", ") << '\n';
    }
}

void WriteStreams(const AudioModelReport& audio, std::ostream& out) {
    for (const StreamReport& stream : audio.streams) {
        out << Format("\nStreaming interface %u: %s, terminal %u\n", stream.interfaceNumber,
                      stream.capture ? "capture" : "playback", stream.terminalId);
        for (const AlternateReport& alternate : stream.alternates) {
            out << Format("  alternate setting %u: ", alternate.alternateSetting);
            if (alternate.formatType) {
                out << Format("format type %u, %s, %u channels, %u-byte subslots, %u bits, ", *alternate.formatType,
                              Join(alternate.formats).c_str(), alternate.channels, alternate.subslotBytes,
                              alternate.bitResolution)
                    << DescribeRates(alternate) << '\n';
            } else {
                out << "no usable format descriptors\n";
            }
            out << "    " << DescribeEndpoint("data", alternate.dataEndpoint) << '\n';
            if (alternate.feedbackEndpoint) {
                out << "    " << DescribeEndpoint("feedback", alternate.feedbackEndpoint) << '\n';
            }
        }
    }
}

void WritePacketSizes(const char* direction, const std::vector<PacketSizeReport>& sizes, std::ostream& out) {
    out << "\nPacket sizes, " << direction << ":";
    if (sizes.empty()) {
        out << " none\n";
        return;
    }
    out << "\n      rate  channels  bits  alternate  nominal  minimum  maximum  bytes/ms\n";
    for (const PacketSizeReport& entry : sizes) {
        out << Format("  %8u  %8u  %4u  %9u  %7u  %7u  %7u  %8u\n", entry.rate, entry.channels,
                      entry.containerBits, entry.alternateSetting, entry.nominalBytes, entry.minimumBytes,
                      entry.maximumBytes, entry.maxBytesPerMs);
    }
}

std::string InterfaceOrNone(const std::optional<uint32_t>& number) {
    return number ? "interface " + std::to_string(*number) : "none";
}

}  // namespace

void WriteReportText(const DeviceReport& report, std::ostream& out) {
    out << Format("Device %04x:%04x, USB %x.%02x, %s speed\n", report.idVendor, report.idProduct,
                  report.bcdUSB >> 8, report.bcdUSB & 0xFF, report.highSpeed ? "high" : "full");
    out << "Driver result: " << (report.Accepted() ? "ok" : report.reason) << '\n';
    if (!report.audio) return;
    const AudioModelReport& audio = *report.audio;
    out << Format("Audio class %s, audio control interface %u\n", audio.release2 ? "2.0" : "1.0",
                  audio.audioControlInterface);
    WriteEntities(audio, out);
    WriteStreams(audio, out);
    out << "\nPlayback: " << InterfaceOrNone(audio.playbackInterface)
        << "; capture: " << InterfaceOrNone(audio.captureInterface) << '\n';
    out << "Feedback: " << audio.feedbackMode << (audio.unusableFeedback ? "; a feedback endpoint is unusable" : "")
        << (audio.implicitFeedback ? "; playback follows the capture stream" : "") << '\n';
    if (!report.Accepted()) return;
    WritePacketSizes("playback", audio.playbackSizes, out);
    WritePacketSizes("capture", audio.captureSizes, out);
}

}  // namespace brk7sim
