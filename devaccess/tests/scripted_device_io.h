// A third implementation of the device I/O seam for the library's logic tests: devices and their
// control channels follow a script, and every open, request and close is counted. The control
// channel answers like the kernel driver (exact byte counts, the cut serial-number reply with
// ERROR_MORE_DATA) unless the script overrides a request.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace brk7::test {

// An answer of the control channel: the data goes to the caller's buffer as far as it fits.
struct ScriptedReply {
    bool succeeded = true;
    DWORD error = ERROR_SUCCESS;  // the last error when the request fails
    std::vector<BYTE> data;
};

struct ScriptedDevice {
    std::wstring interfacePath;  // as the setup API reports it
    std::wstring service = L"BRK7AUDIO";
    std::wstring description = L"KR-7 USB Audio";
    std::wstring instanceId;
    bool detailReadable = true;
    bool descriptionReadable = true;
    bool instanceIdReadable = true;
    // The file name the control channel answers on; every other name fails to open.
    std::wstring channelPath;
    DWORD rateRange[2] = {44100, 192000};
    DWORD dsdSupported = 0;
    std::wstring serialNumber;
    DWORD busSpeed = 2;
    // Replaces the driver-like answer to a request code.
    std::map<DWORD, ScriptedReply> overrides;
};

struct ScriptedRequest {
    std::wstring path;  // the file the request was sent on
    DWORD code;
    std::vector<BYTE> input;
    DWORD outBytes;
};

// The script of the process: the scripted seam reads it on every call.
struct Script {
    bool setAvailable = true;  // false: the interface set cannot be built
    std::vector<ScriptedDevice> devices;

    // What the library did.
    std::vector<ScriptedRequest> requests;
    int opens = 0;
    int closes = 0;
};

Script& CurrentScript();
// Empties the script and its record.
void ResetScript();

// The serial-number reply of the kernel driver for an output buffer of `outBytes`: the count,
// the characters that fit, a terminator; `cut` tells whether the string was cut.
std::vector<BYTE> SerialNumberReply(const std::wstring& serial, DWORD outBytes, bool* cut);

}  // namespace brk7::test
