/*
 * Renders a DeviceReport as plain text for a terminal. WriteReportText prints the device header
 * and the driver's verdict. When an audio model exists, it passes that model to section writers in
 * a fixed order: entities, streaming interfaces, the interface choice and feedback, and then, only
 * for an accepted device, the packet-size tables and the wave filter. Each writer builds its lines
 * with Format and the small Join and Describe helpers, which turn absent or empty fields into
 * words such as "none" or "-" instead of leaving gaps.
 */
#include "report_text.h"

#include <cstdarg>
#include <cstdio>

namespace brk7sim {
namespace {

// The printf format attribute lets the compiler check each call's arguments against its format
// string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // vsnprintf truncates any output past 255 characters, so a very long line is cut short rather
    // than overflowing.
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string Join(const std::vector<uint32_t>& values, const char* separator) {
    std::string joined;
    // The separator goes only between values, so {44100, 48000} with ", " becomes "44100, 48000".
    for (const uint32_t value : values) joined += (joined.empty() ? "" : separator) + std::to_string(value);
    // An empty list prints as "-" so a column is never left blank.
    return joined.empty() ? "-" : joined;
}

std::string Join(const std::vector<std::string>& values) {
    std::string joined;
    for (const std::string& value : values) joined += (joined.empty() ? "" : "/") + value;
    // Format names are joined with "/", and an empty list reads "no known format".
    return joined.empty() ? "no known format" : joined;
}

std::string DescribeEndpoint(const char* role, const std::optional<EndpointReport>& endpoint) {
    // A missing endpoint still gets a line, so every alternate setting shows its data endpoint.
    if (!endpoint) return Format("%s endpoint: none", role);
    return Format("%s endpoint 0x%02X: %s %s, wMaxPacketSize %u, bInterval %u", role, endpoint->address,
                  endpoint->sync.c_str(), endpoint->usage.c_str(), endpoint->maxPacketSize, endpoint->interval);
}

std::string DescribeRates(const AlternateReport& alternate) {
    if (!alternate.rates) return "rates from the clock";
    // A continuous range is stored as its two bounds, so {8000, 96000} prints "8000 to 96000 Hz";
    // any other list prints as discrete rates, such as "44100, 48000 Hz".
    if (alternate.continuousRates && alternate.rates->size() == 2) {
        return Format("%u to %u Hz", (*alternate.rates)[0], (*alternate.rates)[1]);
    }
    return Join(*alternate.rates, ", ") + " Hz";
}

void WriteEntities(const AudioModelReport& audio, std::ostream& out) {
    out << "\nEntities (" << audio.entities.size() << "):\n";
    for (const EntityReport& entity : audio.entities) {
        // Fixed-width columns keep the id, kind and subtype aligned, and the terminal type and
        // clock appear only when the entity has them.
        out << Format("  %3u  %-15s subtype %2u", entity.id, entity.kind.c_str(), entity.subtype);
        if (entity.terminalType) out << Format("  type 0x%04X", *entity.terminalType);
        if (entity.clockId) out << Format("  clock %u", *entity.clockId);
        out << "  sources " << Join(entity.sourceIds, ", ") << '\n';
    }
}

// A setting the driver leaves out: not type I, or (release 2.0) its two descriptors disagree.
std::string DescribeOtherFormatType(const AlternateReport& alternate) {
    // Both formatType and descriptorFormatType are dereferenced, so a caller must pass a setting
    // where both hold values.
    const std::string type = *alternate.formatType == *alternate.descriptorFormatType
                                 ? Format("format type %u", *alternate.formatType)
                                 : Format("format type %u in the general descriptor but %u in the format type "
                                          "descriptor",
                                          *alternate.formatType, *alternate.descriptorFormatType);
    return type + ": not type I, so the driver neither selects nor offers it";
}

void WriteStreams(const AudioModelReport& audio, std::ostream& out) {
    for (const StreamReport& stream : audio.streams) {
        out << Format("\nStreaming interface %u: %s, terminal %u\n", stream.interfaceNumber,
                      stream.capture ? "capture" : "playback", stream.terminalId);
        for (const AlternateReport& alternate : stream.alternates) {
            out << Format("  alternate setting %u: ", alternate.alternateSetting);
            if (alternate.typeI) {
                out << Format("format type %u, %s, %u channels, %u-byte subslots, %u bits, ", *alternate.formatType,
                              Join(alternate.formats).c_str(), alternate.channels, alternate.subslotBytes,
                              alternate.bitResolution)
                    << DescribeRates(alternate) << '\n';
            } else if (alternate.formatType) {
                out << DescribeOtherFormatType(alternate) << '\n';
            } else {
                out << "no usable format descriptors\n";
            }
            // The data endpoint line is printed for every setting, while the feedback line appears
            // only when a feedback endpoint exists.
            out << "    " << DescribeEndpoint("data", alternate.dataEndpoint) << '\n';
            if (alternate.feedbackEndpoint) {
                out << "    " << DescribeEndpoint("feedback", alternate.feedbackEndpoint) << '\n';
            }
        }
    }
}

void WritePacketSizes(const char* direction, const std::vector<PacketSizeReport>& sizes, std::ostream& out) {
    out << "\nPacket sizes, " << direction << ":";
    // The table header is printed only when there is at least one entry.
    if (sizes.empty()) {
        out << " none\n";
        return;
    }
    out << "\n      rate  channels  bits  alternate  nominal  minimum  maximum  bytes/ms\n";
    for (const PacketSizeReport& entry : sizes) {
        // A refused combination shows its result and reason in place of the size columns.
        if (!entry.Accepted()) {
            out << Format("  %8u  %8u  %4u  refused: ", entry.rate, entry.channels, entry.containerBits)
                << entry.result << ", " << entry.reason << '\n';
            continue;
        }
        out << Format("  %8u  %8u  %4u  %9u  %7u  %7u  %7u  %8u\n", entry.rate, entry.channels,
                      entry.containerBits, entry.alternateSetting, entry.nominalBytes, entry.minimumBytes,
                      entry.maximumBytes, entry.maxBytesPerMs);
    }
}

// "1 pin", "2 pins".
std::string Count(size_t count, const char* noun) {
    // The noun is pluralised by appending "s" for any count other than one: 1 gives "1 pin", 0
    // gives "0 pins".
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string DescribeRange(const FilterRangeReport& range) {
    // A non-wave range has no bit, rate or channel fields, so only its subformat is shown.
    if (!range.wave) return range.subFormat;
    // Equal bounds collapse to one number. For example, bits 16..24 and rates 44100..192000 print
    // "16 to 24 bits, 44100 to 192000 Hz".
    const std::string bits = range.minimumBits == range.maximumBits
                                 ? std::to_string(range.maximumBits)
                                 : Format("%u to %u", range.minimumBits, range.maximumBits);
    const std::string rates = range.minimumRate == range.maximumRate
                                  ? std::to_string(range.maximumRate)
                                  : Format("%u to %u", range.minimumRate, range.maximumRate);
    return range.subFormat + ", " + Count(range.maximumChannels, "channel") + ", " + bits + " bits, " + rates + " Hz";
}

std::string DescribeEnd(const std::optional<uint32_t>& node, uint32_t pin) {
    // A connection end is a node when it has one; otherwise it is the filter's pin.
    return node ? Format("node %u", *node) : Format("pin %u", pin);
}

// Which current sample rate the filter was built at, and why that one.
std::string DescribeCurrentRate(const FilterReport& filter) {
    // Without a current rate, the note about --current-rate is added only when a rate was actually
    // requested.
    if (!filter.currentRate) {
        return std::string("no current sample rate: an output-only device's streams choose the rate") +
               (filter.requestedRate ? " (--current-rate does not apply)" : "");
    }
    const std::string rate = Format("current sample rate %u Hz", *filter.currentRate);
    if (filter.currentRateFrom == "requested") return rate + ", as --current-rate asked";
    // "lowest" means the asked-for rate, or the default when none was asked for, is unsupported.
    if (filter.currentRateFrom == "lowest") {
        const std::string asked =
            filter.requestedRate ? Format("%u Hz", *filter.requestedRate) : std::string("the default rate");
        return rate + ": the device does not support " + asked + ", so a start settles on its lowest rate";
    }
    return rate + ": what a start settles on with no rate stored (--current-rate picks another)";
}

void WriteFilter(const FilterReport& filter, std::ostream& out) {
    // The current-rate line is printed in every one of the three outcomes below.
    const std::string rate = "  " + DescribeCurrentRate(filter) + '\n';
    // A filter that was not built shows only its result; a filter with problems shows only those
    // problems; only a filter that passes lists its pins, nodes and connections.
    if (filter.result != "ok") {
        out << "\nWave filter: not built (" << filter.result << ")\n" << rate;
        return;
    }
    if (!filter.problems.empty()) {
        out << "\nWave filter: refused by the kernel streaming checks:\n" << rate;
        for (const std::string& problem : filter.problems) out << "  " << problem << '\n';
        return;
    }
    out << "\nWave filter: " << Count(filter.pins.size(), "pin") << ", " << Count(filter.nodes.size(), "node") << ", "
        << Count(filter.connections.size(), "connection") << "; the kernel streaming checks pass\n"
        << rate;
    for (const FilterPinReport& pin : filter.pins) {
        out << Format("  pin %u: terminal %u, data flow %s, %s, category %s", pin.number, pin.terminalId,
                      pin.dataFlow.c_str(), pin.communication.c_str(), pin.category.c_str());
        // A maxInstances of 0 prints no instance limit.
        if (pin.maxInstances != 0) out << ", at most " << Count(pin.maxInstances, "instance");
        out << '\n';
        if (pin.ranges.empty()) out << "    no data range\n";
        for (const FilterRangeReport& range : pin.ranges) out << "    " << DescribeRange(range) << '\n';
        for (const std::string& attribute : pin.attributes) out << "    attribute " << attribute << '\n';
    }
    for (const FilterNodeReport& node : filter.nodes) {
        out << Format("  node %u: %s", node.number, node.type.c_str());
        if (node.unitId) out << Format(" of unit %u", *node.unitId);
        out << '\n';
    }
    for (const FilterConnectionReport& connection : filter.connections) {
        out << "  " << DescribeEnd(connection.fromNode, connection.fromPin) << " -> "
            << DescribeEnd(connection.toNode, connection.toPin) << '\n';
    }
}

std::string InterfaceOrNone(const std::optional<uint32_t>& number) {
    return number ? "interface " + std::to_string(*number) : "none";
}

}  // namespace

void WriteReportText(const DeviceReport& report, std::ostream& out) {
    // bcdUSB holds the major version in its high byte and two hex digits of minor version in its
    // low byte, so 0x0200 prints "2.00" and 0x0110 prints "1.10".
    out << Format("Device %04x:%04x, USB %x.%02x, %s speed\n", report.idVendor, report.idProduct,
                  report.bcdUSB >> 8, report.bcdUSB & 0xFF, report.highSpeed ? "high" : "full");
    out << "Driver result: " << (report.Accepted() ? "ok" : report.reason) << '\n';
    // Without an audio model, the header and the verdict are the whole report.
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
    // Packet sizes and the filter are printed only for a device the driver accepted.
    if (!report.Accepted()) return;
    WritePacketSizes("playback", audio.playbackSizes, out);
    WritePacketSizes("capture", audio.captureSizes, out);
    if (report.filter) WriteFilter(*report.filter, out);
}

}  // namespace brk7sim
