#include "filter_terminal_categories.h"

namespace {

// The terminal types that have a category: every defined type of each family.
struct TerminalTypeSpan {
    USHORT first;
    USHORT last;
};
constexpr TerminalTypeSpan kCategorisedTypes[] = {
    {0x0201, 0x0206},  // input: microphones
    {0x0301, 0x0307},  // output: speakers, headphones
    {0x0401, 0x0405},  // bidirectional: handset, headset, speakerphones
    {0x0501, 0x0503},  // telephony
    {0x0601, 0x0607},  // external: analog, digital, line, legacy, S/PDIF, 1394
    {0x0701, 0x0713},  // embedded: noise sources, players, tuners, synthesizer
};

constexpr ULONG CategorisedTypeCount() {
    ULONG count = 0;
    for (const TerminalTypeSpan& span : kCategorisedTypes) count += ULONG(span.last - span.first + 1);
    return count;
}
constexpr ULONG kCategoryCount = CategorisedTypeCount();

// The node type GUIDs of the terminal types form one family: the type added to the first
// field of a common base.
constexpr ULONG kCategoryBase = 0xDFF219E0;

struct CategoryTable {
    GUID category[kCategoryCount];
};

// Computed by the compiler: the kernel runs no static constructors.
constexpr CategoryTable MakeCategoryTable() {
    CategoryTable table = {};
    ULONG next = 0;
    for (const TerminalTypeSpan& span : kCategorisedTypes) {
        for (ULONG type = span.first; type <= span.last; ++type) {
            GUID& category = table.category[next++];
            category.Data1 = kCategoryBase + type;
            category.Data2 = 0xF70F;
            category.Data3 = 0x11D0;
            const UCHAR tail[8] = {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96};
            for (ULONG i = 0; i < 8; ++i) category.Data4[i] = tail[i];
        }
    }
    return table;
}
constexpr CategoryTable kCategories = MakeCategoryTable();

}  // namespace

const GUID* TerminalTypeCategory(USHORT terminalType) {
    ULONG offset = 0;
    for (const TerminalTypeSpan& span : kCategorisedTypes) {
        if (terminalType >= span.first && terminalType <= span.last) {
            return &kCategories.category[offset + terminalType - span.first];
        }
        offset += ULONG(span.last - span.first + 1);
    }
    return nullptr;
}
