/*
 * Writes a DeviceReport as one JSON object through JsonWriter: the device's identity, the result
 * and reason, then the audio model's keys directly in the top object, then the filter. Most
 * helpers write a single value (an object, an array or null) whose key the caller has already
 * written. WriteAudioModel and WriteFilter instead write their own keys into the enclosing object.
 * Missing data is written as null or as the default report's contents rather than by dropping
 * keys. An entity's terminalType and clockId are the exception: they appear only when set.
 */
#include "report_json.h"

#include "json_writer.h"

namespace brk7sim {
namespace {

// Null for an empty optional; otherwise the value goes through JsonWriter::Number, so T must
// convert to int64_t.
template <typename T>
void OptionalNumber(JsonWriter& json, const std::optional<T>& value) {
    if (value) {
        json.Number(*value);
    } else {
        json.Null();
    }
}

// Each uint32_t fits in int64_t, so no value comes out negative.
void NumberArray(JsonWriter& json, const std::vector<uint32_t>& values) {
    json.BeginArray();
    for (const uint32_t value : values) json.Number(value);
    json.EndArray();
}

// Written as a value after the caller's key. A missing endpoint, such as an absent feedback
// endpoint, is written as null.
void WriteEndpoint(JsonWriter& json, const std::optional<EndpointReport>& endpoint) {
    if (!endpoint) {
        json.Null();
        return;
    }
    json.BeginObject();
    json.Key("address");
    json.Number(endpoint->address);
    json.Key("maxPacketSize");
    json.Number(endpoint->maxPacketSize);
    json.Key("interval");
    json.Number(endpoint->interval);
    json.Key("sync");
    json.String(endpoint->sync);
    json.Key("usage");
    json.String(endpoint->usage);
    json.EndObject();
}

void WriteAlternate(JsonWriter& json, const AlternateReport& alternate) {
    json.BeginObject();
    json.Key("alternateSetting");
    json.Number(alternate.alternateSetting);
    json.Key("formatType");
    // formatType, descriptorFormatType and rates are null when unset. The other keys of an
    // alternate setting are always written.
    OptionalNumber(json, alternate.formatType);
    json.Key("descriptorFormatType");
    OptionalNumber(json, alternate.descriptorFormatType);
    json.Key("typeI");
    json.Bool(alternate.typeI);
    json.Key("formatCode");
    json.Number(alternate.formatCode);
    json.Key("formats");
    json.BeginArray();
    for (const std::string& format : alternate.formats) json.String(format);
    json.EndArray();
    json.Key("channels");
    json.Number(alternate.channels);
    json.Key("subslotBytes");
    json.Number(alternate.subslotBytes);
    json.Key("bitResolution");
    json.Number(alternate.bitResolution);
    json.Key("rates");
    if (alternate.rates) {
        NumberArray(json, *alternate.rates);
    } else {
        json.Null();
    }
    json.Key("continuousRates");
    json.Bool(alternate.continuousRates);
    json.Key("dataEndpoint");
    WriteEndpoint(json, alternate.dataEndpoint);
    json.Key("feedbackEndpoint");
    WriteEndpoint(json, alternate.feedbackEndpoint);
    json.EndObject();
}

void WriteEntity(JsonWriter& json, const EntityReport& entity) {
    json.BeginObject();
    json.Key("id");
    json.Number(entity.id);
    json.Key("kind");
    json.String(entity.kind);
    json.Key("subtype");
    json.Number(entity.subtype);
    // terminalType and clockId are left out when unset rather than written as null, so a reader
    // must test whether these keys are present.
    if (entity.terminalType) {
        json.Key("terminalType");
        json.Number(*entity.terminalType);
    }
    if (entity.clockId) {
        json.Key("clockId");
        json.Number(*entity.clockId);
    }
    json.Key("sourceIds");
    NumberArray(json, entity.sourceIds);
    json.EndObject();
}

void WriteStream(JsonWriter& json, const StreamReport& stream) {
    json.BeginObject();
    json.Key("interface");
    json.Number(stream.interfaceNumber);
    json.Key("direction");
    // The direction string comes from the capture flag alone: false is written as "playback".
    json.String(stream.capture ? "capture" : "playback");
    json.Key("terminalId");
    json.Number(stream.terminalId);
    json.Key("alternateSettings");
    json.BeginArray();
    for (const AlternateReport& alternate : stream.alternates) WriteAlternate(json, alternate);
    json.EndArray();
    json.EndObject();
}

// A refused rate keeps every key: the sizes are null and `reason` says why.
void WritePacketSizes(JsonWriter& json, const std::vector<PacketSizeReport>& sizes) {
    json.BeginArray();
    for (const PacketSizeReport& entry : sizes) {
        json.BeginObject();
        json.Key("rate");
        json.Number(entry.rate);
        json.Key("channels");
        json.Number(entry.channels);
        json.Key("containerBits");
        json.Number(entry.containerBits);
        json.Key("result");
        json.String(entry.result);
        json.Key("reason");
        json.String(entry.reason);
        // The five size fields share one loop, so a refused entry still writes every key in the
        // same order. Accepted decides between numbers and null for all five together, while rate,
        // channels and containerBits are always numbers.
        const std::pair<const char*, uint32_t> sizeFields[] = {
            {"alternateSetting", entry.alternateSetting},
            {"nominalBytes", entry.nominalBytes},
            {"minimumBytes", entry.minimumBytes},
            {"maximumBytes", entry.maximumBytes},
            {"maxBytesPerMs", entry.maxBytesPerMs},
        };
        for (const auto& [key, value] : sizeFields) {
            json.Key(key);
            if (entry.Accepted()) {
                json.Number(value);
            } else {
                json.Null();
            }
        }
        json.EndObject();
    }
    json.EndArray();
}

// Without a model (Initialize failed) the model's keys are still present, null or empty, so
// that scripts find every key in every report.
void WriteAudioModel(JsonWriter& json, const std::optional<AudioModelReport>& model) {
    // With no model, the default-constructed report supplies the entities, streams, flags and
    // packet sizes, so these keys come out as a default AudioModelReport holds them.
    const AudioModelReport empty;
    const AudioModelReport& audio = model ? *model : empty;
    json.Key("audioClassRelease");
    if (model) {
        // The release depends on model presence rather than on the default report's release2, so a
        // missing model gives null instead of "1.0".
        json.String(audio.release2 ? "2.0" : "1.0");
    } else {
        json.Null();
    }
    json.Key("audioControlInterface");
    // audioControlInterface is a plain number in the report, so whether it is null depends on
    // whether the model is present.
    OptionalNumber(json, model ? std::optional<uint32_t>(audio.audioControlInterface) : std::nullopt);
    json.Key("entities");
    json.BeginArray();
    for (const EntityReport& entity : audio.entities) WriteEntity(json, entity);
    json.EndArray();
    json.Key("streamingInterfaces");
    json.BeginArray();
    for (const StreamReport& stream : audio.streams) WriteStream(json, stream);
    json.EndArray();
    json.Key("playbackInterface");
    OptionalNumber(json, audio.playbackInterface);
    json.Key("captureInterface");
    OptionalNumber(json, audio.captureInterface);
    json.Key("feedbackMode");
    // Without a model, feedbackMode is the string "none" rather than null.
    json.String(model ? audio.feedbackMode : "none");
    json.Key("unusableFeedback");
    json.Bool(audio.unusableFeedback);
    json.Key("implicitFeedback");
    json.Bool(audio.implicitFeedback);
    json.Key("packetSizes");
    json.BeginObject();
    json.Key("playback");
    WritePacketSizes(json, audio.playbackSizes);
    json.Key("capture");
    WritePacketSizes(json, audio.captureSizes);
    json.EndObject();
}

// An end without a node writes node as null and keeps its pin number.
void WriteFilterEnd(JsonWriter& json, const std::optional<uint32_t>& node, uint32_t pin) {
    json.BeginObject();
    json.Key("node");
    OptionalNumber(json, node);
    json.Key("pin");
    json.Number(pin);
    json.EndObject();
}

void WriteFilterPin(JsonWriter& json, const FilterPinReport& pin) {
    json.BeginObject();
    json.Key("number");
    json.Number(pin.number);
    json.Key("terminalId");
    json.Number(pin.terminalId);
    json.Key("dataFlow");
    json.String(pin.dataFlow);
    json.Key("communication");
    json.String(pin.communication);
    json.Key("category");
    json.String(pin.category);
    json.Key("maxInstances");
    json.Number(pin.maxInstances);
    json.Key("dataRanges");
    json.BeginArray();
    for (const FilterRangeReport& range : pin.ranges) {
        json.BeginObject();
        json.Key("subFormat");
        json.String(range.subFormat);
        // Wave limits, null for the analog range of a bridge pin.
        const std::pair<const char*, uint32_t> limits[] = {
            {"maximumChannels", range.maximumChannels}, {"minimumBitsPerSample", range.minimumBits},
            {"maximumBitsPerSample", range.maximumBits}, {"minimumSampleFrequency", range.minimumRate},
            {"maximumSampleFrequency", range.maximumRate},
        };
        for (const auto& [key, value] : limits) {
            json.Key(key);
            // range.wave decides for all five limits together; subFormat is written in either
            // case.
            OptionalNumber(json, range.wave ? std::optional<uint32_t>(value) : std::nullopt);
        }
        json.EndObject();
    }
    json.EndArray();
    json.Key("attributes");
    json.BeginArray();
    for (const std::string& attribute : pin.attributes) json.String(attribute);
    json.EndArray();
    json.EndObject();
}

// Null until the device was configured; then the build's result and, when it succeeded, the
// description and what the kernel streaming checks say of it.
void WriteFilter(JsonWriter& json, const std::optional<FilterReport>& filter) {
    json.Key("filter");
    // A report with a filter writes the whole object whatever its result; only a missing filter
    // gives null.
    if (!filter) {
        json.Null();
        return;
    }
    json.BeginObject();
    json.Key("result");
    json.String(filter->result);
    // The current and requested rates may be null, while currentSampleRateFrom is always a string.
    json.Key("currentSampleRate");
    OptionalNumber(json, filter->currentRate);
    json.Key("currentSampleRateFrom");
    json.String(filter->currentRateFrom);
    json.Key("requestedSampleRate");
    OptionalNumber(json, filter->requestedRate);
    json.Key("problems");
    json.BeginArray();
    for (const std::string& problem : filter->problems) json.String(problem);
    json.EndArray();
    json.Key("pins");
    json.BeginArray();
    for (const FilterPinReport& pin : filter->pins) WriteFilterPin(json, pin);
    json.EndArray();
    json.Key("nodes");
    json.BeginArray();
    for (const FilterNodeReport& node : filter->nodes) {
        json.BeginObject();
        json.Key("number");
        json.Number(node.number);
        json.Key("type");
        json.String(node.type);
        json.Key("unitId");
        OptionalNumber(json, node.unitId);
        json.EndObject();
    }
    json.EndArray();
    json.Key("connections");
    json.BeginArray();
    for (const FilterConnectionReport& connection : filter->connections) {
        json.BeginObject();
        json.Key("from");
        WriteFilterEnd(json, connection.fromNode, connection.fromPin);
        json.Key("to");
        WriteFilterEnd(json, connection.toNode, connection.toPin);
        json.EndObject();
    }
    json.EndArray();
    json.EndObject();
}

}  // namespace

void WriteReportJson(const DeviceReport& report, std::ostream& out) {
    // The writer is local, so its destructor writes the final line break when this function
    // returns, after the top object has been closed.
    JsonWriter json(out);
    json.BeginObject();
    json.Key("device");
    json.BeginObject();
    json.Key("idVendor");
    json.Number(report.idVendor);
    json.Key("idProduct");
    json.Number(report.idProduct);
    json.Key("bcdUSB");
    json.Number(report.bcdUSB);
    json.Key("highSpeed");
    json.Bool(report.highSpeed);
    json.EndObject();
    json.Key("result");
    json.String(report.result);
    json.Key("reason");
    // An accepted report writes reason as null whatever report.reason holds, so only refusals
    // carry text.
    if (report.Accepted()) {
        json.Null();
    } else {
        json.String(report.reason);
    }
    // These two calls add their keys straight into the top object, not into a nested one.
    WriteAudioModel(json, report.audio);
    WriteFilter(json, report.filter);
    json.EndObject();
}

}  // namespace brk7sim
