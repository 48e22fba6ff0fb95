#include "pool_allocation.h"

// Zeroed like every allocation of the driver: a constructor that forgets a member must not
// leave pool garbage in it.
void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
    void* block = ExAllocatePoolWithTag(poolType, size, tag);
    if (block != nullptr) RtlZeroMemory(block, size);
    return block;
}

void* operator new[](size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
    return operator new(size, poolType, tag);
}
