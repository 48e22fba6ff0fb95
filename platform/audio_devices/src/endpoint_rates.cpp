/*
 * Tracks the current release 1.0 sampling frequency of every data endpoint and answers the class
 * requests addressed to it. The constructor groups each alternate setting under its endpoint
 * address and seeds the rate; Request serves GET_CUR and validated SET_CUR, and Rate reads the
 * result back.
 */
#include "endpoint_rates.h"

#include <algorithm>

#include "class_request.h"

namespace sim::audio {
namespace {

constexpr UCHAR kSamplingFrequencyControl = 0x01;
constexpr size_t kRateBytes = 3;

ULONG FirstRate(const StreamAlternate& alternate) {
    if (alternate.continuousRates) return alternate.continuousRates->min;
    return alternate.rates.empty() ? 0 : alternate.rates.front();
}

}  // namespace

EndpointRates::EndpointRates(const AudioProfile& profile) {
    if (profile.release != ClassRelease::V1) return;
    for (const StreamingInterface& stream : profile.streams) {
        for (const StreamAlternate& alternate : stream.alternates) {
            EndpointState& endpoint = m_endpoints[alternate.endpoint];
            // The first alternate seen for an address seeds the rate: its range minimum, else its
            // first listed rate, else 0; the endpoint is settable when any of its alternates
            // offers the control.
            if (endpoint.alternates.empty()) endpoint.rate = FirstRate(alternate);
            endpoint.alternates.push_back(&alternate);
            endpoint.settable = endpoint.settable || alternate.samplingFrequencyControl;
        }
    }
}

bool EndpointRates::Supports(const EndpointState& endpoint, ULONG rate) {
    return std::any_of(endpoint.alternates.begin(), endpoint.alternates.end(), [rate](const StreamAlternate* a) {
        if (a->continuousRates) return rate >= a->continuousRates->min && rate <= a->continuousRates->max;
        return std::find(a->rates.begin(), a->rates.end(), rate) != a->rates.end();
    });
}

std::optional<usb::ControlResult> EndpointRates::Request(const usb::SetupPacket& setup, std::vector<UCHAR>& data) {
    const auto found = m_endpoints.find(UCHAR(setup.wIndex & 0xFF));
    if (found == m_endpoints.end()) return std::nullopt;
    EndpointState& endpoint = found->second;
    // Only the sampling frequency control selector, in wValue's high byte, is served; any other
    // selector on a known endpoint stalls.
    if (setup.wValue != kSamplingFrequencyControl << 8) return usb::ControlResult::Stall;
    if (setup.In()) {
        if (setup.bRequest != kGetCur) return usb::ControlResult::Stall;
        PutLittleEndian(data, endpoint.rate, kRateBytes);
        return usb::ControlResult::Ack;
    }
    ULONG rate = 0;
    // A rejected SET_CUR leaves the rate as it was; 44100, for instance, is accepted only when
    // some alternate lists it or a range spans it.
    if (setup.bRequest != kSetCur || !endpoint.settable || !GetLittleEndian(data, kRateBytes, rate) ||
        !Supports(endpoint, rate)) {
        return usb::ControlResult::Stall;
    }
    endpoint.rate = rate;
    return usb::ControlResult::Ack;
}

ULONG EndpointRates::Rate(UCHAR endpoint) const {
    const auto found = m_endpoints.find(endpoint);
    return found == m_endpoints.end() ? 0 : found->second.rate;
}

}  // namespace sim::audio
