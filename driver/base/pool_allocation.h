// Pool allocation for the driver's objects: every object comes from the driver's pool type with
// a four-character tag. Only the tagged operator new exists; it returns null on failure.
#pragma once

#include "kernel_platform.h"

// Tags as they appear in pool dumps, first character first.
constexpr ULONG MakePoolTag(const char (&text)[5]) {
    return ULONG(UCHAR(text[0])) | ULONG(UCHAR(text[1])) << 8 | ULONG(UCHAR(text[2])) << 16 |
           ULONG(UCHAR(text[3])) << 24;
}

constexpr ULONG kDriverPoolTag = MakePoolTag("USBA");   // everything but adapter and miniport
constexpr ULONG kAdapterPoolTag = MakePoolTag("PcCr");  // the adapter and the miniport

void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
void* operator new[](size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
