/*
 * Owns one pool block holding a raw string descriptor: Allocate swaps in a zeroed block of the
 * requested size, Truncate lowers only the recorded size and keeps the block, and Clear, also run
 * by the destructor, frees the block with the driver's tag.
 */
#include "usb_string.h"

#include "base/driver_globals.h"
#include "base/pool_allocation.h"

CUSBString::~CUSBString() { Clear(); }

WCHAR CUSBString::Character(ULONG index) const {
    if (index >= CharacterCount()) return 0;
    const UCHAR* character = m_descriptor + 2 + 2 * index;
    return WCHAR(character[0] | character[1] << 8);
}

NTSTATUS CUSBString::Allocate(ULONG bytes) {
    Clear();
    auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_driver.poolType, bytes, kDriverPoolTag));
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, bytes);
    m_descriptor = block;
    m_size = bytes;
    return STATUS_SUCCESS;
}

void CUSBString::Clear() {
    if (m_descriptor != nullptr) ExFreePoolWithTag(m_descriptor, kDriverPoolTag);
    m_descriptor = nullptr;
    m_size = 0;
}

void CUSBString::Truncate(ULONG bytes) {
    if (bytes < 2) {
        Clear();
    } else if (bytes < m_size) {
        // Odd counts lose the half character: 7 bytes keep 6, which is the header and two
        // characters.
        m_size = bytes & ~ULONG(1);
    }
}
