// Owning wrappers for the Win32 handles used by the user-mode programs.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace brk7 {

struct HandleCloser {
    void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
// Null means empty: where an API reports INVALID_HANDLE_VALUE, turn it into null at the call.
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

struct RegKeyCloser {
    void operator()(HKEY key) const noexcept { RegCloseKey(key); }
};
using UniqueRegKey = std::unique_ptr<std::remove_pointer_t<HKEY>, RegKeyCloser>;

struct LocalFreer {
    void operator()(void* p) const noexcept { LocalFree(p); }
};
using UniqueLocalMemory = std::unique_ptr<void, LocalFreer>;

// A second, independently owned handle for the same kernel object.
UniqueHandle DuplicateOwnHandle(HANDLE source) noexcept;

}  // namespace brk7
