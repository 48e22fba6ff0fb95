// The client's side of one shared FIFO, seen at the address the driver mapped it to in the
// client's process: what the ASIO driver does with a ring, with the same atomic operations on
// the header's shared fields (fill, adjust, reset flag) and its own offset.
#pragma once

#include <algorithm>
#include <cstring>

#include "kernel_platform.h"
#include "shared/asio_control.h"

namespace channeltest {

class UserRing {
public:
    explicit UserRing(void* mapping)
        : m_header(static_cast<SharedFifoHeader*>(mapping)),
          m_data(static_cast<UCHAR*>(mapping) + sizeof(SharedFifoHeader)),
          m_size(m_header->size) {}

    SharedFifoHeader& Header() { return *m_header; }
    UCHAR* Data() { return m_data; }
    ULONG Size() const { return m_size; }
    ULONG Fill() const { return __atomic_load_n(&m_header->fill, __ATOMIC_SEQ_CST); }
    LONG Adjust() const { return __atomic_load_n(&m_header->adjust, __ATOMIC_SEQ_CST); }
    LONG TakeAdjust() { return __atomic_exchange_n(&m_header->adjust, 0, __ATOMIC_SEQ_CST); }
    void AddAdjust(LONG value) { __atomic_add_fetch(&m_header->adjust, value, __ATOMIC_SEQ_CST); }
    ULONG TakeResetFlag() { return __atomic_exchange_n(&m_header->resetFlag, 0u, __ATOMIC_SEQ_CST); }
    ULONG ResetFlag() const { return __atomic_load_n(&m_header->resetFlag, __ATOMIC_SEQ_CST); }

    // Playback ring: `bytes` at the client's write offset (null: zeros). What the driver already
    // played as silence (a negative adjust) is dropped from the start; what does not fit is
    // dropped and owed as a positive adjust. The bytes stored.
    ULONG Write(const UCHAR* data, ULONG bytes) {
        LONG adjust = TakeAdjust();
        ULONG skip = 0;
        if (adjust < 0) {
            skip = std::min<ULONG>(ULONG(-LONGLONG(adjust)), bytes);
            adjust += LONG(skip);
        }
        ULONG count = bytes - skip;
        const ULONG room = m_size - Fill();
        if (count > room) {
            adjust += LONG(count - room);
            count = room;
        }
        if (adjust != 0) AddAdjust(adjust);
        ULONG offset = m_header->writeOffset;
        for (ULONG done = 0; done < count;) {
            const ULONG chunk = std::min(count - done, m_size - offset);
            if (data != nullptr) {
                memcpy(m_data + offset, data + skip + done, chunk);
            } else {
                memset(m_data + offset, 0, chunk);
            }
            done += chunk;
            offset = (offset + chunk) % m_size;
        }
        m_header->writeOffset = offset;
        __atomic_add_fetch(&m_header->fill, count, __ATOMIC_SEQ_CST);
        return count;
    }

    // Capture ring: up to `bytes` from the client's read offset into `destination`. Silence the
    // driver could not store (a positive adjust) is given as zeros first. The bytes delivered.
    ULONG Read(UCHAR* destination, ULONG bytes) {
        ULONG done = 0;
        const LONG adjust = TakeAdjust();
        if (adjust > 0) {
            const ULONG zeros = std::min<ULONG>(ULONG(adjust), bytes);
            memset(destination, 0, zeros);
            done = zeros;
            if (ULONG(adjust) > zeros) AddAdjust(LONG(ULONG(adjust) - zeros));
        } else if (adjust < 0) {
            AddAdjust(adjust);
        }
        const ULONG count = std::min(bytes - done, Fill());
        ULONG offset = m_header->readOffset;
        for (ULONG copied = 0; copied < count;) {
            const ULONG chunk = std::min(count - copied, m_size - offset);
            memcpy(destination + done + copied, m_data + offset, chunk);
            copied += chunk;
            offset = (offset + chunk) % m_size;
        }
        m_header->readOffset = offset;
        __atomic_sub_fetch(&m_header->fill, count, __ATOMIC_SEQ_CST);
        return done + count;
    }

private:
    SharedFifoHeader* m_header;
    UCHAR* m_data;
    ULONG m_size;  // the client keeps its own copy too
};

}  // namespace channeltest
