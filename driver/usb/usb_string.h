// An owned raw string descriptor as the device sent it: two header bytes (bLength,
// bDescriptorType) followed by UTF-16LE characters without a terminator.
#pragma once

#include "kernel_platform.h"

class CUSBString {
public:
    CUSBString() = default;
    // Frees the descriptor block.
    ~CUSBString();
    CUSBString(const CUSBString&) = delete;
    CUSBString& operator=(const CUSBString&) = delete;

    // Bytes of the raw descriptor; 0 when empty. n characters take 2n + 2 bytes.
    ULONG Size() const { return m_size; }
    const UCHAR* Descriptor() const { return m_descriptor; }
    ULONG CharacterCount() const { return m_size < 2 ? 0 : (m_size - 2) / 2; }
    ULONG TextBytes() const { return m_size < 2 ? 0 : m_size - 2; }
    // Character `index` (little-endian at byte 2 + 2 * index); 0 past the end.
    WCHAR Character(ULONG index) const;

    // Replaces the block with `bytes` zeroed bytes from non-paged pool; on failure the string is
    // empty. IRQL <= DISPATCH_LEVEL.
    NTSTATUS Allocate(ULONG bytes);
    // Frees the block; the string is empty afterwards. IRQL <= DISPATCH_LEVEL.
    void Clear();
    // Keeps the header and the whole characters within the first `bytes` bytes; fewer than the
    // two header bytes leave the string empty. Never grows the string.
    void Truncate(ULONG bytes);
    PUCHAR Buffer() { return m_descriptor; }

private:
    ULONG m_size = 0;
    PUCHAR m_descriptor = nullptr;
};
