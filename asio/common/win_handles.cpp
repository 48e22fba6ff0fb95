/*
 * Duplicates a handle within the current process.
 */
#include "win_handles.h"

namespace brk7 {

UniqueHandle DuplicateOwnHandle(HANDLE source) noexcept {
    HANDLE copy = nullptr;
    const HANDLE self = GetCurrentProcess();
    // Keeps the source's access rights. The copy is not inheritable. A null source yields null.
    if (source == nullptr || !DuplicateHandle(self, source, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return UniqueHandle(copy);
}

}  // namespace brk7
