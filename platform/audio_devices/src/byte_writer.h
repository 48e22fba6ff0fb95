// Little-endian descriptor bytes. A Descriptor writes its bLength last, from what was put in,
// so every generated descriptor is as long as it says.
#pragma once

#include <vector>

#include "km/types.h"

namespace sim::audio {

constexpr UCHAR kClassSpecificInterface = 0x24;
constexpr UCHAR kClassSpecificEndpoint = 0x25;

class Descriptor {
public:
    Descriptor(UCHAR type, UCHAR subtype) : m_bytes{0, type, subtype} {}
    explicit Descriptor(UCHAR type) : m_bytes{0, type} {}

    Descriptor& Byte(ULONG value) {
        m_bytes.push_back(UCHAR(value & 0xFF));
        return *this;
    }
    Descriptor& Word(ULONG value) { return Byte(value).Byte(value >> 8); }
    Descriptor& Triple(ULONG value) { return Word(value).Byte(value >> 16); }
    Descriptor& Dword(ULONG value) { return Word(value).Word(value >> 16); }
    Descriptor& Bytes(const std::vector<UCHAR>& values) {
        m_bytes.insert(m_bytes.end(), values.begin(), values.end());
        return *this;
    }
    // A little-endian bitmap of `size` bytes.
    Descriptor& Bitmap(ULONG value, UCHAR size) {
        for (UCHAR i = 0; i < size; ++i) Byte(i < 4 ? value >> (8 * i) : 0);
        return *this;
    }
    void AppendTo(std::vector<UCHAR>& out) {
        m_bytes[0] = UCHAR(m_bytes.size());
        out.insert(out.end(), m_bytes.begin(), m_bytes.end());
    }

private:
    std::vector<UCHAR> m_bytes;
};

}  // namespace sim::audio
