/*
 * Maps handle values to shared pointers on kernel objects in one process-wide table under one
 * mutex. InsertHandle hands out the next value of a counter that only grows by four, LookupHandle
 * returns a copy of the pointer so the object outlives a concurrent close, and RemoveHandle, which
 * ZwClose uses, lets the table's pointer go only after the lock is released.
 */
#include "object_table.h"

#include <map>
#include <mutex>

#include "km/irql.h"
#include "km/status.h"
#include "sim/runtime.h"

namespace sim {
namespace {

struct HandleTable {
    std::mutex lock;
    std::map<ULONG_PTR, std::shared_ptr<KernelObject>> objects;
    ULONG_PTR next = 0x80000004;  // kernel handles have the top bit set and are multiples of 4
};

HandleTable& Table() {
    static HandleTable table;
    return table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const ULONG_PTR value = table.next;
    // Values are not handed out twice: 0x80000004, then 0x80000008, and so on.
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const auto found = table.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    return found == table.objects.end() ? nullptr : found->second;
}

bool RemoveHandle(HANDLE handle) {
    // Declared before the guard, so the last pointer may destroy the object only once the lock is
    // free.
    std::shared_ptr<KernelObject> object;  // destroyed outside the lock
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const auto found = table.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    if (found == table.objects.end()) return false;
    object = std::move(found->second);
    table.objects.erase(found);
    return true;
}

size_t OpenHandleCount() {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.objects.size();
}

}  // namespace sim

#define INVALID_KERNEL_HANDLE 0x00000093UL

extern "C" NTSTATUS ZwClose(HANDLE handle) {
    sim::RequireIrql(PASSIVE_LEVEL, "ZwClose");
    // A second close of the same handle, or a value never handed out, bugchecks instead of
    // returning a status.
    if (!sim::RemoveHandle(handle)) {
        sim::BugCheck(INVALID_KERNEL_HANDLE, ULONG_PTR(handle), 0, 0, 0,
                      "ZwClose of %p, which is not an open handle", handle);
    }
    return STATUS_SUCCESS;
}
