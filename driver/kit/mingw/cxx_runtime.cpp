// The C++ runtime of the kernel driver: deletion back to pool and the pure-virtual trap. There
// is no untagged operator new: `new T` without pool type and tag fails to link.
//
// Everything is non-paged: GCC has no per-function section pragmas, and resident code can never
// run at the wrong IRQL. PAGED_CODE() still documents (and on the host checks) the contract.
#include "kernel_platform.h"

void operator delete(void* block) noexcept {
    if (block != nullptr) ExFreePool(block);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, size_t) noexcept { operator delete(block); }
void operator delete[](void* block, size_t) noexcept { operator delete(block); }

// Reached only through a broken object: a pure virtual called during construction or after
// destruction. There is no way to continue.
extern "C" void __cxa_pure_virtual() { KeBugCheckEx(0xE2 /* MANUALLY_INITIATED_CRASH */, 0, 0, 0, 0); }
