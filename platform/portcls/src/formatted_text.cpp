/*
 * Builds a std::string from printf-style arguments by measuring the output on a copied argument
 * list, then formatting into a buffer of exactly that size.
 */
#include "sim/formatted_text.h"

#include <cstdarg>
#include <cstdio>

namespace sim {

std::string FormattedText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    // The +1 lets vsnprintf write its terminator into the string's own trailing null slot; a
    // failed or empty format leaves the string empty.
    if (length > 0) vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

}  // namespace sim
