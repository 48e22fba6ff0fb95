// Helpers for the tests that run under Wine: paths of the built programs, child processes, the
// registry.
#pragma once

#include "common/win_handles.h"

#include <initializer_list>
#include <string>

namespace brk7::test {

// Generous bound for waits that only guard against a hang; tests never depend on it being short.
inline constexpr DWORD kHangGuardMs = 60000;

// Full path of a file in the directory of the running test program (where the build puts the
// server DLL and the peer program).
std::wstring PathBesideTests(const wchar_t* fileName);

std::wstring ToLower(std::wstring text);

// A child process with a pipe on its stdin and one on its stdout.
class ChildProcess {
public:
    // Starts `program` (a full path) with `arguments`; fails the test if it cannot.
    ChildProcess(const std::wstring& program, std::initializer_list<std::wstring> arguments);
    ~ChildProcess();
    ChildProcess(ChildProcess&&) = default;
    ChildProcess& operator=(ChildProcess&&) = default;

    // Next line of its output with its "\n", or what is left when it closed its output.
    std::string readLine();
    // Closes its stdin (the peer takes that as "let go") and returns its exit code once it ended.
    DWORD finish();
    // Everything it writes until it ends.
    std::string readAll();

private:
    UniqueHandle m_process;
    UniqueHandle m_stdinWrite;
    UniqueHandle m_stdoutRead;
};

// The test peer program with these arguments.
ChildProcess StartPeer(std::initializer_list<std::wstring> arguments);

// Runs a program to its end; returns its exit code.
DWORD RunToEnd(const std::wstring& program, std::initializer_list<std::wstring> arguments);

// Removes a key with all its subkeys if it exists.
void DeleteRegistryTree(HKEY root, const wchar_t* path);
bool RegistryKeyExists(HKEY root, const std::wstring& path);

}  // namespace brk7::test
