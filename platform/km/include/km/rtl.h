// Run-time library: memory, counted strings, doubly linked lists, interlocked operations, time,
// version checks and debug output.
#pragma once

#include <string.h>

#include "km/status.h"

// RtlCopyMemory is memcpy, so overlapping ranges need RtlMoveMemory. All of these macros take the
// destination first, as the Windows calls do.
#define RtlCopyMemory(destination, source, length) memcpy((destination), (source), (length))
#define RtlMoveMemory(destination, source, length) memmove((destination), (source), (length))
#define RtlZeroMemory(destination, length) memset((destination), 0, (length))
// The argument order is length then fill, so the macro swaps them into memset's order.
#define RtlFillMemory(destination, length, fill) memset((destination), (fill), (length))
// The result is TRUE when all length bytes match, and a length of 0 is always TRUE.
#define RtlEqualMemory(a, b, length) (memcmp((a), (b), (length)) == 0)

// The sizes come from sizeof, so s must be an array literal, not a pointer. For WIDE("ab") sizeof
// is 6, giving Length 4 and MaximumLength 6, which counts the terminator. The const_cast lets the
// literal's const buffer sit in PWSTR Buffer.
#define RTL_CONSTANT_STRING(s) \
    { USHORT(sizeof(s) - sizeof((s)[0])), USHORT(sizeof(s)), const_cast<PWSTR>(s) }

// Later versions have larger values, so 0x06010000 < 0x06020000 < 0x0A000000.
#define NTDDI_WIN7 0x06010000
#define NTDDI_WIN8 0x06020000
#define NTDDI_WIN10 0x0A000000

extern "C" {
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// Frees a buffer the system allocated for a string (IoRegisterDeviceInterface) and empties it.
void RtlFreeUnicodeString(PUNICODE_STRING string);
WCHAR RtlUpcaseUnicodeChar(WCHAR c);
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version);

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency);
void KeQuerySystemTime(PLARGE_INTEGER currentTime);       // 100 ns units since 1601
void KeQuerySystemTimePrecise(PLARGE_INTEGER currentTime);
ULONGLONG KeQueryInterruptTime();                         // 100 ns units since boot

ULONG DbgPrintEx(ULONG componentId, ULONG level, PCSTR format, ...) SIM_PRINTF_FORMAT(3, 4);
}

#define DPFLTR_IHVAUDIO_ID 96
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3

// An empty list is a head whose Flink and Blink point at itself. Every list here is circular
// through its head, so none of these helpers meets a null link.
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// The entry is unlinked by joining its neighbours, and its own Flink and Blink are left stale. The
// result is TRUE when only the head remains. For example, removing A from head<->A gives next ==
// previous == head.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY previous = entry->Blink;
    previous->Flink = next;
    next->Blink = previous;
    return next == previous;
}
// On an empty list Flink is the head itself, so the head would be returned as an entry; test
// IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}
// The entry goes just before the head, which makes it the last entry. InsertTailList with
// RemoveHeadList gives first-in, first-out order.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}

// Interlocked operations: sequentially consistent, as on x64 Windows.
inline LONG InterlockedIncrement(LONG volatile* target) {
    // This returns the new value, so 0 becomes 1 and the call returns 1.
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* target) {
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Unlike InterlockedIncrement, this returns the value before the addition.
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
// When the values differ, the builtin writes the current value into comparand. When they match,
// comparand already holds it, so both paths return the old value. Target 5, comparand 5, exchange
// 7 leaves 7 and returns 5; with target 6, 6 is left unchanged and returned.
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
// InterlockedOr and InterlockedAnd return the value before the operation.
inline LONG InterlockedOr(LONG volatile* target, LONG value) {
    return __atomic_fetch_or(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* target, LONG value) {
    return __atomic_fetch_and(target, value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* target) {
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* target, LONGLONG value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchange64(LONGLONG volatile* target, LONGLONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* target, LONGLONG exchange,
                                             LONGLONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange,
                                               PVOID comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
