// What the driver makes of a device, copied out of its model into plain values: the report the
// inspector prints as text or JSON. Field names follow the JSON keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brk7sim {

struct EndpointReport {
    uint32_t address = 0;
    uint32_t maxPacketSize = 0;  // wMaxPacketSize as sent (bits 12..11: extra transactions)
    uint32_t interval = 0;       // bInterval
    std::string sync;            // "NoSync", "Asynchronous", "Adaptive", "Synchronous"
    std::string usage;           // "Data", "Feedback", "ImplicitFeedbackData", "Reserved"
};

struct AlternateReport {
    uint32_t alternateSetting = 0;
    // Empty when the driver found no usable general and format type descriptors. Release 2.0:
    // the general descriptor's; the format type descriptor names its own.
    std::optional<uint32_t> formatType;
    std::optional<uint32_t> descriptorFormatType;
    // Type I by both descriptors: the driver matches, selects and describes only such settings,
    // and only they have the sizes below.
    bool typeI = false;
    uint32_t formatCode = 0;           // release 1.0 wFormatTag, release 2.0 bmFormats
    std::vector<std::string> formats;  // "PCM", "PCM8", "IEEE_FLOAT", "ALAW", "MULAW"
    uint32_t channels = 0;
    uint32_t subslotBytes = 0;
    uint32_t bitResolution = 0;
    // Release 1.0 type I only: the discrete list, or {min, max} when continuous.
    std::optional<std::vector<uint32_t>> rates;
    bool continuousRates = false;
    std::optional<EndpointReport> dataEndpoint;
    std::optional<EndpointReport> feedbackEndpoint;
};

struct StreamReport {
    uint32_t interfaceNumber = 0;
    bool capture = false;
    uint32_t terminalId = 0;
    std::vector<AlternateReport> alternates;  // alternate setting 1 on
};

struct EntityReport {
    uint32_t id = 0;
    std::string kind;  // clockSource, clockSelector, inputTerminal, outputTerminal, featureUnit, ...
    uint32_t subtype = 0;
    std::optional<uint32_t> terminalType;
    std::optional<uint32_t> clockId;  // release 2.0 terminals
    std::vector<uint32_t> sourceIds;
};

// One rate of a stream as the streaming engine's format selection treats it: the largest PCM
// format at the rate, and either the alternate setting the selection chose with the packet
// sizes it left in the driver's stream record, or the selection's refusal.
struct PacketSizeReport {
    uint32_t rate = 0;
    uint32_t channels = 0;       // the format asked for; 0 when no PCM setting offers the rate
    uint32_t containerBits = 0;
    std::string result = "ok";   // or the status name of the refusal
    std::string reason;          // why the driver refuses the rate; empty when ok
    // Set when ok.
    uint32_t alternateSetting = 0;
    uint32_t nominalBytes = 0;
    uint32_t minimumBytes = 0;
    uint32_t maximumBytes = 0;
    uint32_t maxBytesPerMs = 0;

    bool Accepted() const { return result == "ok"; }
};

struct AudioModelReport {
    bool release2 = false;
    uint32_t audioControlInterface = 0;
    std::vector<EntityReport> entities;
    std::vector<StreamReport> streams;
    std::optional<uint32_t> playbackInterface;
    std::optional<uint32_t> captureInterface;
    std::string feedbackMode;  // "explicit", "implicit", "none"
    bool unusableFeedback = false;
    bool implicitFeedback = false;
    // Empty when the device could not be configured. One entry per rate the stream offers,
    // refused ones included.
    std::vector<PacketSizeReport> playbackSizes;
    std::vector<PacketSizeReport> captureSizes;
};

// One data range of a pin: a wave format range of a streaming pin (with its limits) or the
// analog range of a bridge pin.
struct FilterRangeReport {
    std::string subFormat;  // "PCM", "IEEE_FLOAT", "ALAW", "MULAW", "ANALOG", "ANY", or the GUID
    bool wave = false;      // the limits below are set
    uint32_t maximumChannels = 0;
    uint32_t minimumBits = 0;
    uint32_t maximumBits = 0;
    uint32_t minimumRate = 0;
    uint32_t maximumRate = 0;
};

struct FilterPinReport {
    uint32_t number = 0;
    uint32_t terminalId = 0;
    std::string dataFlow;       // "in" (into the filter) or "out"
    std::string communication;  // "sink" (streaming) or "bridge"
    std::string category;       // "AUDIO", a terminal type such as "Speaker (0x0301)", or "none"
    uint32_t maxInstances = 0;
    std::vector<FilterRangeReport> ranges;
    std::vector<std::string> attributes;  // the attribute list after the last range
};

struct FilterNodeReport {
    uint32_t number = 0;
    std::string type;                // "ADC", "DAC", "MUTE", "VOLUME", "TONE", ...
    std::optional<uint32_t> unitId;  // none for the converters
};

// A connection end: a pin of the filter (no node) or a node's pin.
struct FilterConnectionReport {
    std::optional<uint32_t> fromNode;
    uint32_t fromPin = 0;
    std::optional<uint32_t> toNode;
    uint32_t toPin = 0;
};

// The wave filter Windows would see, as the driver describes it at the device's start.
struct FilterReport {
    std::string result;  // "ok" or the status name of the failed build
    // The current sample rate the filter was built at, which narrows the pins' ranges: the rate
    // a start settles on. None for a device without a fixed rate (output-only), whose streams
    // choose the rate. `currentRateFrom` says how it was settled: "default" (no rate stored),
    // "requested" (the --current-rate), "lowest" (the requested or default rate is not
    // supported: the device's lowest) or "noFixedRate".
    std::optional<uint32_t> currentRate;
    std::string currentRateFrom;
    std::optional<uint32_t> requestedRate;  // --current-rate
    std::vector<FilterPinReport> pins;
    std::vector<FilterNodeReport> nodes;
    std::vector<FilterConnectionReport> connections;
    // What the kernel streaming layer would refuse; empty when it accepts the description.
    std::vector<std::string> problems;
};

struct DeviceReport {
    uint32_t idVendor = 0;
    uint32_t idProduct = 0;
    uint32_t bcdUSB = 0;
    bool highSpeed = false;
    std::string result;  // "ok" or the status name of the step that failed
    std::string reason;  // empty when ok
    // Present once Initialize succeeded (also when Configure then failed).
    std::optional<AudioModelReport> audio;
    // Present once Configure succeeded.
    std::optional<FilterReport> filter;

    bool Accepted() const { return result == "ok"; }
};

}  // namespace brk7sim
