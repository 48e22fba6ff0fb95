// brk7asio-sim.dll as a user meets it: registered with regsvr32, found in the machine's list of
// ASIO drivers under its own name and class id, loaded by a host in a process of its own where it
// streams from its virtual device, and unregistered without a trace.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>

#include "test_support.h"

namespace brk7 {
namespace {

using test::ChildProcess;
using test::PathBesideTests;
using test::RunToEnd;

constexpr wchar_t kAsioKey[] = L"SOFTWARE\\ASIO\\KR-7 Simulator";
constexpr wchar_t kClsid[] = L"{3C0F8B5E-6A1D-4E2B-9F47-8D21C6A5B9E3}";

std::wstring Regsvr32Path() {
    wchar_t directory[MAX_PATH] = {};
    GetSystemDirectoryW(directory, MAX_PATH);
    return std::wstring(directory) + L"\\regsvr32.exe";
}

std::wstring ReadString(HKEY root, const std::wstring& key, const wchar_t* name) {
    wchar_t value[512] = {};
    DWORD bytes = sizeof(value);
    return RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &bytes) == ERROR_SUCCESS ? value
                                                                                                         : L"";
}

TEST(SimulatorDll, RegistersStreamsInAHostOfItsOwnAndUnregisters) {
    const std::wstring dll = PathBesideTests(L"brk7asio-sim.dll");
    ASSERT_EQ(RunToEnd(Regsvr32Path(), {L"/s", dll}), 0u);
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kAsioKey, L"CLSID"), kClsid);
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kAsioKey, L"Description"), L"KR-7 Simulator");
    const std::wstring serverKey = std::wstring(L"CLSID\\") + kClsid + L"\\InprocServer32";
    EXPECT_EQ(test::ToLower(ReadString(HKEY_CLASSES_ROOT, serverKey, nullptr)), test::ToLower(dll));

    ChildProcess host(PathBesideTests(L"brk7asio_standalone_host.exe"), {L"KR-7 Simulator", L"200"});
    std::string output = host.readAll();
    output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());  // text-mode stdout
    EXPECT_EQ(host.finish(), 0u) << output;
    EXPECT_NE(output.find("name KR-7 Simulator\n"), std::string::npos) << output;
    EXPECT_NE(output.find("channels 2 2\n"), std::string::npos) << output;
    // Switches may go on between the 200th and the host's stop.
    const size_t switchesAt = output.find("switches ");
    ASSERT_NE(switchesAt, std::string::npos) << output;
    EXPECT_GE(std::stoul(output.substr(switchesAt + 9)), 200ul) << output;
    EXPECT_EQ(output.find("nonzero-input 0\n"), std::string::npos) << "the inputs carry the device's signal\n"
                                                                    << output;

    ASSERT_EQ(RunToEnd(Regsvr32Path(), {L"/u", L"/s", dll}), 0u);
    EXPECT_FALSE(test::RegistryKeyExists(HKEY_LOCAL_MACHINE, kAsioKey));
    EXPECT_FALSE(test::RegistryKeyExists(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kClsid));
}

}  // namespace
}  // namespace brk7
