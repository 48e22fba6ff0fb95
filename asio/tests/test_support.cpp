/*
 * Implements the test helpers: finding files beside the test program, lower-casing text, running
 * child processes over pipes and removing or probing registry keys. ChildProcess gives the child
 * the read end of one pipe as its stdin and the write end of another as its stdout, and keeps the
 * opposite ends for itself. Closing the kept stdin end is the signal the peer waits for, so finish
 * and the destructor both close it before they wait. Failures are reported as non-fatal gtest
 * failures, and a ChildProcess that failed to start is left without a process.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <vector>

namespace brk7::test {
namespace {

std::wstring QuoteArgument(const std::wstring& argument) {
    // Our arguments contain no quotes or trailing backslashes; quote them for spaces only.
    return argument.find(L' ') == std::wstring::npos ? argument : L"\"" + argument + L"\"";
}

}  // namespace

std::wstring PathBesideTests(const wchar_t* fileName) {
    wchar_t self[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    EXPECT_GT(length, 0u);
    std::wstring path(self, length);
    // Keeps everything up to and including the last backslash: "C:\t\run.exe" with "x.dll" gives
    // "C:\t\x.dll". With no backslash, npos + 1 wraps to 0 and only the file name is returned.
    return path.substr(0, path.find_last_of(L'\\') + 1) + fileName;
}

std::wstring ToLower(std::wstring text) {
    // Lowers each wchar_t on its own with towlower.
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towlower(c); });
    return text;
}

ChildProcess::ChildProcess(const std::wstring& program, std::initializer_list<std::wstring> arguments) {
    // The pipes are made inheritable so that the child can receive its two ends.
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    HANDLE stdinRead = nullptr, stdinWrite = nullptr, stdoutRead = nullptr, stdoutWrite = nullptr;
    if (!CreatePipe(&stdinRead, &stdinWrite, &inheritable, 0) ||
        !CreatePipe(&stdoutRead, &stdoutWrite, &inheritable, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
        return;
    }
    // The child's ends are closed here once the constructor returns, after CreateProcessW has
    // handed them to the child. The parent must not keep them, or readLine would never see the
    // stdout pipe close when the child ends.
    const UniqueHandle childStdin(stdinRead), childStdout(stdoutWrite);
    m_stdinWrite.reset(stdinWrite);
    m_stdoutRead.reset(stdoutRead);
    // The parent's ends must not be inherited: a child holding its own stdin write end would never
    // see end of file, and the peer's wait for stdin to close would hang.
    SetHandleInformation(stdinWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(stdoutRead, HANDLE_FLAG_INHERIT, 0);

    std::wstring commandLine = QuoteArgument(program);
    for (const std::wstring& argument : arguments) {
        commandLine += L" " + QuoteArgument(argument);
    }
    // CreateProcessW may write into the command line, so it needs a writable, terminated copy.
    std::vector<wchar_t> mutableCommandLine(commandLine.begin(), commandLine.end());
    mutableCommandLine.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childStdin.get();
    startup.hStdOutput = childStdout.get();
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // Wine on a loaded machine now and then fails a process start with ERROR_INTERNAL_ERROR; a
    // start that fails again is the test's failure.
    constexpr int kStartAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(program.c_str(), mutableCommandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &startup, &process)) {
            break;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) {
            ADD_FAILURE() << "CreateProcessW failed: " << error << " (attempt " << attempt << ")";
            return;
        }
        Sleep(100);
    }
    // Only the process handle is kept; the thread handle is not needed.
    CloseHandle(process.hThread);
    m_process.reset(process.hProcess);
}

ChildProcess::~ChildProcess() {
    // Only a child that is still running is asked to end, by closing its stdin. After the hang
    // guard it is terminated with exit code 255.
    if (m_process && WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT) {
        m_stdinWrite.reset();
        if (WaitForSingleObject(m_process.get(), kHangGuardMs) != WAIT_OBJECT_0) {
            TerminateProcess(m_process.get(), 255);
        }
    }
}

std::string ChildProcess::readLine() {
    std::string line;
    char c = 0;
    DWORD read = 0;
    // Reads one byte at a time so that nothing past the line is taken from the pipe. The loop ends
    // on a newline, on a failed read (the child closed its end) or on a zero-byte read.
    while (m_stdoutRead && ReadFile(m_stdoutRead.get(), &c, 1, &read, nullptr) && read == 1) {
        line += c;
        if (c == '\n') {
            break;
        }
    }
    return line;
}

std::string ChildProcess::readAll() {
    std::string all;
    // An empty line only comes back once the output is closed, so this collects everything,
    // including a last line without "\n".
    for (std::string line = readLine(); !line.empty(); line = readLine()) {
        all += line;
    }
    return all;
}

DWORD ChildProcess::finish() {
    m_stdinWrite.reset();
    if (!m_process) {
        // 255 is also the code reported for a child that never started.
        return 255;
    }
    EXPECT_EQ(WaitForSingleObject(m_process.get(), kHangGuardMs), WAIT_OBJECT_0) << "child process hangs";
    DWORD exitCode = 255;
    GetExitCodeProcess(m_process.get(), &exitCode);
    return exitCode;
}

ChildProcess StartPeer(std::initializer_list<std::wstring> arguments) {
    return ChildProcess(PathBesideTests(L"brk7asio_test_peer.exe"), arguments);
}

DWORD RunToEnd(const std::wstring& program, std::initializer_list<std::wstring> arguments) {
    ChildProcess child(program, arguments);
    // The output is drained and dropped, so that a child writing more than the pipe holds does not
    // block before it can end.
    child.readAll();
    return child.finish();
}

void DeleteRegistryTree(HKEY root, const wchar_t* path) {
    const LSTATUS status = RegDeleteTreeW(root, path);
    // A missing key counts as success. ASSERT_TRUE returns only from this function.
    ASSERT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << "RegDeleteTreeW: " << status;
}

bool RegistryKeyExists(HKEY root, const std::wstring& path) {
    HKEY raw = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(raw);
    return true;
}

}  // namespace brk7::test
