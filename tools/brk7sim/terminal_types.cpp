/*
 * Maps a numeric USB audio terminal type to a readable name by a linear search of a fixed,
 * compile-time table of code and name pairs. TerminalTypeName returns the name of the matching
 * row, or an empty string for a code the table does not hold. The table is constant and shared by
 * every call, so the lookup needs no setup and keeps no state.
 */
#include "terminal_types.h"

namespace brk7sim {
namespace {

// One table row: the terminal type code and its display name, a string literal with static
// storage.
struct TerminalTypeRow {
    uint32_t type;
    const char* name;
};

// Codes appear in ascending order, but the lookup does not rely on that; each code appears once,
// so the first match is the only match.
constexpr TerminalTypeRow kTerminalTypes[] = {
    {0x0100, "USB undefined"},
    {0x0101, "USB streaming"},
    {0x01FF, "USB vendor specific"},
    {0x0200, "Input undefined"},
    {0x0201, "Microphone"},
    {0x0202, "Desktop microphone"},
    {0x0203, "Personal microphone"},
    {0x0204, "Omni-directional microphone"},
    {0x0205, "Microphone array"},
    {0x0206, "Processing microphone array"},
    {0x0300, "Output undefined"},
    {0x0301, "Speaker"},
    {0x0302, "Headphones"},
    {0x0303, "Head mounted display audio"},
    {0x0304, "Desktop speaker"},
    {0x0305, "Room speaker"},
    {0x0306, "Communication speaker"},
    {0x0307, "Low frequency effects speaker"},
    {0x0400, "Bidirectional undefined"},
    {0x0401, "Handset"},
    {0x0402, "Headset"},
    {0x0403, "Speakerphone"},
    {0x0404, "Echo-suppressing speakerphone"},
    {0x0405, "Echo-canceling speakerphone"},
    {0x0500, "Telephony undefined"},
    {0x0501, "Phone line"},
    {0x0502, "Telephone"},
    {0x0503, "Down line phone"},
    {0x0600, "External undefined"},
    {0x0601, "Analog connector"},
    {0x0602, "Digital audio interface"},
    {0x0603, "Line connector"},
    {0x0604, "Legacy audio connector"},
    {0x0605, "S/PDIF interface"},
    {0x0606, "1394 DA stream"},
    {0x0607, "1394 DV stream soundtrack"},
    {0x0700, "Embedded undefined"},
    {0x0701, "Level calibration noise source"},
    {0x0702, "Equalization noise"},
    {0x0703, "CD player"},
    {0x0704, "DAT"},
    {0x0705, "DCC"},
    {0x0706, "MiniDisk"},
    {0x0707, "Analog tape"},
    {0x0708, "Phonograph"},
    {0x0709, "VCR audio"},
    {0x070A, "Video disc audio"},
    {0x070B, "DVD audio"},
    {0x070C, "TV tuner audio"},
    {0x070D, "Satellite receiver audio"},
    {0x070E, "Cable tuner audio"},
    {0x070F, "DSS audio"},
    {0x0710, "Radio receiver"},
    {0x0711, "Radio transmitter"},
    {0x0712, "Multi-track recorder"},
    {0x0713, "Synthesizer"},
};

}  // namespace

std::string TerminalTypeName(uint32_t terminalType) {
    for (const TerminalTypeRow& row : kTerminalTypes) {
        // The literal is copied into a new std::string; for example 0x0603 returns "Line
        // connector".
        if (row.type == terminalType) return row.name;
    }
    // An unlisted code, such as 0x0308, yields an empty string, which callers can test with
    // empty().
    return {};
}

}  // namespace brk7sim
