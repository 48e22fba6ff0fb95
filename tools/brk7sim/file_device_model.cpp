/*
 * Answers the class-specific control requests that a descriptor file cannot: release 2.0 clock
 * source and selector requests addressed to an interface, and release 1.0 sampling frequency
 * requests addressed to an endpoint. ControlRequest takes the lock and routes by recipient to
 * ClockRequest or EndpointRequest. Both of those read and write the per-entity and per-endpoint
 * maps under that lock. SetClockSelectors and SetEndpointRate need to come before the requests
 * they affect: an unregistered selector is answered as a clock source, and an unregistered
 * endpoint stalls.
 */
#include "file_device_model.h"

#include <algorithm>

namespace brk7sim {
namespace {

constexpr UCHAR kClassRequest = 0x20;
constexpr UCHAR kRecipientInterface = 1;
constexpr UCHAR kRecipientEndpoint = 2;
// Release 2.0 requests and controls.
constexpr UCHAR kCur = 1;
constexpr UCHAR kRange = 2;
constexpr UCHAR kSamplingFrequencyControl = 1;
constexpr UCHAR kClockValidControl = 2;
constexpr UCHAR kSelectorControl = 1;
// Release 1.0 endpoint requests.
constexpr UCHAR kSetCur1 = 0x01;
constexpr UCHAR kGetCur1 = 0x81;
constexpr USHORT kEndpointSamplingFrequency = 0x0100;
constexpr size_t kEndpointRateBytes = 3;

// Appends the low `bytes` bytes of value, least significant first. For example, 3 bytes of 48000
// (0xBB80) give 80 BB 00.
void PutLittleEndian(std::vector<UCHAR>& data, ULONG value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) data.push_back(UCHAR(value >> (8 * i)));
}

// Reads the first `bytes` bytes of data. Both callers have already checked that data.size() equals
// `bytes`.
ULONG GetLittleEndian(const std::vector<UCHAR>& data, size_t bytes) {
    ULONG value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= ULONG(data[i]) << (8 * i);
    return value;
}

// An IN reply holds at most wLength bytes.
sim::usb::ControlResult Reply(std::vector<UCHAR>& data, std::vector<UCHAR> reply, USHORT wLength) {
    // The reply is cut to what the host asked for. For example, a RANGE reply with two rates is 2
    // + 2*12 = 26 bytes, and a wLength of 2 returns just the count.
    if (reply.size() > wLength) reply.resize(wLength);
    data = std::move(reply);
    return sim::usb::ControlResult::Ack;
}

}  // namespace

FileDeviceModel::FileDeviceModel(std::vector<ULONG> clockRates) : m_clockRates(std::move(clockRates)) {}

void FileDeviceModel::SetClockSelectors(std::set<UCHAR> selectorIds) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_selectors = std::move(selectorIds);
}

void FileDeviceModel::SetEndpointRate(UCHAR endpoint, ULONG rate) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_endpointRate[endpoint] = rate;
}

sim::usb::ControlResult FileDeviceModel::ControlRequest(const sim::usb::SetupPacket& setup,
                                                        std::vector<UCHAR>& data) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Standard and vendor requests stall here; only class requests reach the maps.
    if (setup.Type() != kClassRequest) return sim::usb::ControlResult::Stall;
    if (setup.Recipient() == kRecipientInterface) return ClockRequest(setup, data);
    if (setup.Recipient() == kRecipientEndpoint) return EndpointRequest(setup, data);
    return sim::usb::ControlResult::Stall;
}

sim::usb::ControlResult FileDeviceModel::ClockRequest(const sim::usb::SetupPacket& setup, std::vector<UCHAR>& data) {
    // The entity ID is the high byte of wIndex and the control selector is the high byte of
    // wValue. The interface byte is not looked at, so an entity ID answers the same on any
    // interface.
    const UCHAR entity = UCHAR(setup.wIndex >> 8);
    const UCHAR control = UCHAR(setup.wValue >> 8);
    std::vector<UCHAR> reply;
    // Selectors are checked first. Any entity not registered as a selector is answered as a clock
    // source.
    if (m_selectors.count(entity) != 0) {
        if (control != kSelectorControl || setup.bRequest != kCur) return sim::usb::ControlResult::Stall;
        if (!setup.In()) {
            if (data.size() != 1) return sim::usb::ControlResult::Stall;
            m_selectedPin[entity] = data[0];
            return sim::usb::ControlResult::Ack;
        }
        const auto selected = m_selectedPin.find(entity);
        // A selector that was never set reads pin 1. SET stores whatever one-byte value it is
        // sent.
        return Reply(data, {selected != m_selectedPin.end() ? selected->second : UCHAR(1)}, setup.wLength);
    }
    // Clock validity reads 1 for every non-selector entity.
    if (control == kClockValidControl && setup.In() && setup.bRequest == kCur) {
        return Reply(data, {1}, setup.wLength);
    }
    if (control != kSamplingFrequencyControl) return sim::usb::ControlResult::Stall;
    if (setup.bRequest == kRange && setup.In()) {
        // The RANGE reply is a 2-byte count followed by 12 bytes per rate. With no rates it is
        // just a zero count.
        PutLittleEndian(reply, ULONG(m_clockRates.size()), 2);
        for (const ULONG rate : m_clockRates) {
            PutLittleEndian(reply, rate, 4);  // dMIN
            PutLittleEndian(reply, rate, 4);  // dMAX
            PutLittleEndian(reply, 0, 4);     // dRES
        }
        return Reply(data, std::move(reply), setup.wLength);
    }
    if (setup.bRequest != kCur) return sim::usb::ControlResult::Stall;
    if (setup.In()) {
        const auto current = m_clockRate.find(entity);
        // CUR before any SET reads the first listed rate. With no rate list and no SET, it stalls.
        if (current == m_clockRate.end() && m_clockRates.empty()) return sim::usb::ControlResult::Stall;
        PutLittleEndian(reply, current != m_clockRate.end() ? current->second : m_clockRates.front(), 4);
        return Reply(data, std::move(reply), setup.wLength);
    }
    if (data.size() != 4) return sim::usb::ControlResult::Stall;
    const ULONG rate = GetLittleEndian(data, 4);
    // SET CUR takes only a listed rate, sent as exactly 4 bytes. For example, with {44100, 48000}
    // a request for 96000 stalls and the current rate stays.
    if (std::find(m_clockRates.begin(), m_clockRates.end(), rate) == m_clockRates.end()) {
        return sim::usb::ControlResult::Stall;
    }
    m_clockRate[entity] = rate;
    return sim::usb::ControlResult::Ack;
}

sim::usb::ControlResult FileDeviceModel::EndpointRequest(const sim::usb::SetupPacket& setup,
                                                         std::vector<UCHAR>& data) {
    // The endpoint address is the low byte of wIndex. An endpoint that SetEndpointRate never named
    // stalls, as does any control other than sampling frequency.
    const auto endpoint = m_endpointRate.find(UCHAR(setup.wIndex & 0xFF));
    if (endpoint == m_endpointRate.end() || setup.wValue != kEndpointSamplingFrequency) {
        return sim::usb::ControlResult::Stall;
    }
    if (setup.In()) {
        if (setup.bRequest != kGetCur1) return sim::usb::ControlResult::Stall;
        std::vector<UCHAR> reply;
        PutLittleEndian(reply, endpoint->second, kEndpointRateBytes);
        return Reply(data, std::move(reply), setup.wLength);
    }
    if (setup.bRequest != kSetCur1 || data.size() != kEndpointRateBytes) return sim::usb::ControlResult::Stall;
    // SET replaces the stored rate, so a later GET CUR reads it back.
    endpoint->second = GetLittleEndian(data, kEndpointRateBytes);
    return sim::usb::ControlResult::Ack;
}

}  // namespace brk7sim
