// Copies into the fixed-size UTF-16 fields of the device records.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cwchar>

namespace brk7::wide_text {

// `first` followed by `second`, terminated, when both fit whole; otherwise the field is left
// empty and the result is false.
template <size_t N>
bool CopyWhole(WCHAR (&field)[N], const WCHAR* first, const WCHAR* second = L"") noexcept {
    const size_t firstLength = wcslen(first);
    const size_t secondLength = wcslen(second);
    if (firstLength >= N || secondLength >= N - firstLength) {
        field[0] = 0;
        return false;
    }
    wmemcpy(field, first, firstLength);
    wmemcpy(field + firstLength, second, secondLength);
    field[firstLength + secondLength] = 0;
    return true;
}

// The first `length` characters of `text`, or as many as fit with the terminator.
template <size_t N>
void CopyCut(WCHAR (&field)[N], const WCHAR* text, size_t length) noexcept {
    const size_t kept = length < N ? length : N - 1;
    wmemcpy(field, text, kept);
    field[kept] = 0;
}

template <size_t N>
void CopyCut(WCHAR (&field)[N], const WCHAR* text) noexcept {
    CopyCut(field, text, wcslen(text));
}

}  // namespace brk7::wide_text
