// The simulated pool. Blocks come from malloc and are recorded in a table; freed blocks stay in
// quarantine for a while so that a second free is recognised as such. As on Windows, a block of
// a page or more has whole pages of its own, page-aligned: those come from shared pages
// (shared_pages.h), which a driver may map into a simulated process; the part of the last page
// beyond the block is poisoned for AddressSanitizer, and a freed one faults at any access. The process-wide operator
// delete is replaced here so that `delete` on an object made by the driver's tagged operator new
// returns it to this pool, as the driver's own operator delete does on Windows.
#include "km/pool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "armed_objects.h"
#include "km/irql.h"
#include "pool_pages.h"
#include "shared_pages.h"
#include "sim/pool_control.h"
#include "sim/runtime.h"
#include "thread_state.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define BRK7_POISON(address, bytes) ASAN_POISON_MEMORY_REGION(address, bytes)
#define BRK7_UNPOISON(address, bytes) ASAN_UNPOISON_MEMORY_REGION(address, bytes)
#else
#define BRK7_POISON(address, bytes) ((void)(address), (void)(bytes))
#define BRK7_UNPOISON(address, bytes) ((void)(address), (void)(bytes))
#endif

namespace {

// Allocator for the pool's own bookkeeping: it must not go through operator new/delete, which
// call back into the pool.
template <typename T>
struct MallocAllocator {
    using value_type = T;
    MallocAllocator() = default;
    template <typename U>
    MallocAllocator(const MallocAllocator<U>&) {}
    T* allocate(size_t n) {
        void* p = malloc(n * sizeof(T));
        if (p == nullptr) abort();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { free(p); }
    template <typename U>
    bool operator==(const MallocAllocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const MallocAllocator<U>&) const { return false; }
};

struct Block {
    ULONG tag;
    SIZE_T size;
    POOL_TYPE type;
    bool freed;
    sim::pages::Region pages;  // base null: a heap block
    ULONG views;               // process views of a page block
};

constexpr size_t kQuarantineBlocks = 4096;
constexpr UCHAR kFreshFill = 0xA5;  // makes reads of never-written pool visible
constexpr UCHAR kFreedFill = 0xDD;

struct PoolState {
    std::mutex lock;
    // By address, so that the block holding an address is found at once: the bus looks up every
    // transfer buffer. Live and quarantined blocks never overlap.
    std::map<void*, Block, std::less<void*>, MallocAllocator<std::pair<void* const, Block>>> blocks;
    std::deque<void*, MallocAllocator<void*>> quarantine;
    bool failArmed = false;
    ULONG failTag = 0;
    ULONG failSkip = 0;
};

PoolState& State() {
    static PoolState* state = new (malloc(sizeof(PoolState))) PoolState;  // never destroyed:
    return *state;  // operator delete may run during static destruction
}

bool IsPaged(POOL_TYPE type) { return (type & 1) != 0; }

std::string TagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = char((tag >> (8 * i)) & 0xFF);
        text += (c >= 32 && c < 127) ? c : '?';
    }
    return text;
}

void FreeBlock(void* block, const ULONG* expectedTag, const char* call) {
    if (block == nullptr) {
        sim::BugCheck(BAD_POOL_CALLER, 0x46, 0, 0, 0, "%s called with a null block", call);
    }
    PoolState& state = State();
    std::unique_lock<std::mutex> guard(state.lock);
    const auto found = state.blocks.find(block);
    if (found == state.blocks.end()) {
        guard.unlock();
        sim::BugCheck(BAD_POOL_CALLER, 0x46, ULONG_PTR(block), 0, 0,
                      "%s of %p, which is not a pool block", call, block);
    }
    Block& info = found->second;
    if (info.freed) {
        const ULONG tag = info.tag;
        guard.unlock();
        sim::BugCheck(BAD_POOL_CALLER, 0x07, 0, ULONG_PTR(block), tag,
                      "%s of %p (tag '%s'), which was already freed", call, block,
                      TagText(tag).c_str());
    }
    const KIRQL irql = sim::CurrentThread().irql;
    if (irql > (IsPaged(info.type) ? APC_LEVEL : DISPATCH_LEVEL)) {
        guard.unlock();
        sim::BugCheck(BAD_POOL_CALLER, 0x09, irql, info.type, ULONG_PTR(block),
                      "%s of a %s block at IRQL %u", call, IsPaged(info.type) ? "paged" : "non-paged",
                      irql);
    }
    if (expectedTag != nullptr && *expectedTag != info.tag) {
        const ULONG tag = info.tag;
        guard.unlock();
        sim::BugCheck(BAD_POOL_CALLER, 0x0A, ULONG_PTR(block), tag, *expectedTag,
                      "%s of %p with tag '%s'; the block has tag '%s'", call, block,
                      TagText(*expectedTag).c_str(), TagText(tag).c_str());
    }
    if (info.views != 0) {
        const ULONG views = info.views;
        guard.unlock();
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(block), views, 0,
                      "%s of %p, whose pages are still mapped into a process %u time(s)", call, block, views);
    }
    const SIZE_T size = info.size;
    guard.unlock();
    sim::verifier::RequireNoArmedObjectIn(block, size, call);
    guard.lock();
    if (info.freed) {  // freed by another thread meanwhile
        guard.unlock();
        sim::BugCheck(BAD_POOL_CALLER, 0x07, 0, ULONG_PTR(block), 0, "%s of %p, which was already freed", call,
                      block);
    }
    info.freed = true;
    if (info.pages.base != nullptr) {
        sim::pages::Retire(info.pages);
    } else {
        memset(block, kFreedFill, info.size);
    }
    state.quarantine.push_back(block);
    if (state.quarantine.size() > kQuarantineBlocks) {
        void* oldest = state.quarantine.front();
        state.quarantine.pop_front();
        const auto evicted = state.blocks.find(oldest);
        const sim::pages::Region pages = evicted->second.pages;
        state.blocks.erase(evicted);
        if (pages.base != nullptr) {
            BRK7_UNPOISON(pages.base, pages.bytes);
            sim::pages::Release(pages);
        } else {
            free(oldest);
        }
    }
}

// Whole pages of their own for a block of a page or more; the rest of the last page is poisoned.
void* AllocatePageBlock(SIZE_T bytes, sim::pages::Region* pages) {
    if (!sim::pages::Allocate(sim::pages::RoundUp(bytes), pages)) return nullptr;
    BRK7_POISON(static_cast<UCHAR*>(pages->base) + bytes, pages->bytes - bytes);
    return pages->base;
}

// Returns true and frees when `block` belongs to the pool; false for ordinary heap memory.
bool FreeIfPoolBlock(void* block) {
    if (block == nullptr) return false;
    PoolState& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.blocks.find(block) == state.blocks.end()) return false;
    }
    FreeBlock(block, nullptr, "operator delete");
    return true;
}

}  // namespace

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
    sim::RequireIrqlAtMost(IsPaged(poolType) ? APC_LEVEL : DISPATCH_LEVEL,
                           "ExAllocatePoolWithTag");
    if (tag == 0) {
        sim::BugCheck(BAD_POOL_CALLER, 0x9B, poolType, numberOfBytes, 0,
                      "ExAllocatePoolWithTag with tag 0");
    }
    PoolState& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.failArmed && (state.failTag == 0 || state.failTag == tag)) {
            if (state.failSkip == 0) {
                state.failArmed = false;
                return nullptr;
            }
            --state.failSkip;
        }
    }
    sim::pages::Region pages;
    void* block = numberOfBytes >= sim::pages::kPageBytes ? AllocatePageBlock(numberOfBytes, &pages)
                                                          : malloc(numberOfBytes == 0 ? 1 : numberOfBytes);
    if (block == nullptr) return nullptr;
    memset(block, kFreshFill, numberOfBytes);
    std::lock_guard<std::mutex> guard(state.lock);
    state.blocks[block] = Block{tag, numberOfBytes, poolType, false, pages, 0};
    return block;
}

void ExFreePoolWithTag(PVOID block, ULONG tag) { FreeBlock(block, &tag, "ExFreePoolWithTag"); }

void ExFreePool(PVOID block) { FreeBlock(block, nullptr, "ExFreePool"); }

}  // extern "C"

namespace sim::pool {

void FailAllocation(ULONG tag, ULONG skip) {
    PoolState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failArmed = true;
    state.failTag = tag;
    state.failSkip = skip;
}

void ClearInjectedFailure() {
    PoolState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failArmed = false;
}

static Usage Count(bool anyTag, ULONG tag) {
    PoolState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Usage usage{0, 0};
    for (const auto& [block, info] : state.blocks) {
        if (info.freed || (!anyTag && info.tag != tag)) continue;
        ++usage.blocks;
        usage.bytes += info.size;
    }
    return usage;
}

bool FindBlock(const void* address, BlockInfo& block) {
    PoolState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto* at = static_cast<const UCHAR*>(address);
    auto holder = state.blocks.upper_bound(const_cast<void*>(address));
    if (holder == state.blocks.begin()) return false;
    --holder;
    const auto* first = static_cast<const UCHAR*>(holder->first);
    const Block& info = holder->second;
    if (info.freed || at >= first + (info.size == 0 ? 1 : info.size)) return false;
    block = {holder->first, info.size, info.type};
    return true;
}

Usage Outstanding() { return Count(true, 0); }

Usage OutstandingWithTag(ULONG tag) { return Count(false, tag); }

void RequireNoOutstanding(const char* when) {
    std::string leaks;
    SIZE_T count = 0;
    {
        PoolState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        for (const auto& [block, info] : state.blocks) {
            if (info.freed) continue;
            ++count;
            if (leaks.size() < 600) {
                char line[96];
                snprintf(line, sizeof line, " '%s' %zu bytes at %p;", TagText(info.tag).c_str(),
                         size_t(info.size), block);
                leaks += line;
            }
        }
    }
    if (count != 0) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x62, 0, 0, count,
                      "pool leaked at %s: %zu blocks:%s", when, size_t(count), leaks.c_str());
    }
}

}  // namespace sim::pool

namespace sim::pool_internal {

bool PagesOf(const void* address, SIZE_T bytes, sim::pages::Region* pages) {
    PoolState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    auto holder = state.blocks.upper_bound(const_cast<void*>(address));
    if (holder == state.blocks.begin()) return false;
    --holder;
    const Block& info = holder->second;
    const auto* at = static_cast<const UCHAR*>(address);
    const auto* first = static_cast<const UCHAR*>(holder->first);
    if (info.freed || info.pages.base == nullptr || at + bytes > first + info.pages.bytes) return false;
    *pages = info.pages;
    return true;
}

void CountView(const void* base, bool added) {
    PoolState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto found = state.blocks.find(const_cast<void*>(base));
    if (found == state.blocks.end()) return;
    if (added) {
        ++found->second.views;
    } else if (found->second.views != 0) {
        --found->second.views;
    }
}

}  // namespace sim::pool_internal

// Process-wide replacements. Plain allocations stay on the C heap.
void* operator new(size_t size) {
    if (void* p = malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept {
    if (!FreeIfPoolBlock(p)) free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
