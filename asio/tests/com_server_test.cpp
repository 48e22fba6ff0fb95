// The COM server as Windows uses it: regsvr32, the registry, CoCreateInstance, the exports.
#include "asio_interface.h"
#include "itf_asio_driver.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <objbase.h>
#include <oaidl.h>

#include <set>
#include <string>

namespace brk7 {
namespace {

using test::PathBesideTests;
using test::RegistryKeyExists;
using test::RunToEnd;
using test::ToLower;

// Tests drive the in-process server through regsvr32 and check the registry it leaves behind: a
// class key under HKEY_CLASSES_ROOT with an InprocServer32 subkey, and a driver entry under the
// ASIO list in HKEY_LOCAL_MACHINE. RegistrationTest unregisters before and after each test, so
// every case starts and ends with nothing registered. ComClientTest also registers, initializes
// COM and loads the module itself, which lets it call the exports directly and ask DllCanUnloadNow
// about objects made through them. A probe value planted between two registrations shows whether a
// key was kept or deleted and rewritten.
constexpr wchar_t kClassKey[] = L"CLSID\\{9EFC924D-7F04-4F06-A155-DAB597562576}";
constexpr wchar_t kServerKey[] = L"CLSID\\{9EFC924D-7F04-4F06-A155-DAB597562576}\\InprocServer32";
constexpr wchar_t kAsioList[] = L"SOFTWARE\\ASIO";
constexpr wchar_t kAsioKey[] = L"SOFTWARE\\ASIO\\Brennic KR-7 ASIO Driver";
constexpr wchar_t kDescription[] = L"Brennic KR-7 ASIO Driver";
constexpr wchar_t kProbeValue[] = L"probe";

// Builds an absolute path in the system directory, so the program started does not depend on the
// search path.
std::wstring SystemProgram(const wchar_t* name) {
    wchar_t directory[MAX_PATH] = {};
    GetSystemDirectoryW(directory, MAX_PATH);
    return std::wstring(directory) + L"\\" + name;
}

// Yields the process exit code; the tests treat 0 as success and pass /s to keep regsvr32 from
// showing dialogs.
DWORD Regsvr32(std::initializer_list<std::wstring> arguments) {
    return RunToEnd(SystemProgram(L"regsvr32.exe"), arguments);
}

// A null name reads the key's default value; RRF_RT_REG_SZ refuses any other type. On failure the
// returned text carries the status code, so it never equals an expected value and the failing
// expectation shows why.
std::wstring ReadString(HKEY root, const std::wstring& key, const wchar_t* name) {
    wchar_t value[512] = {};
    DWORD bytes = sizeof(value);
    const LSTATUS status = RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &bytes);
    return status == ERROR_SUCCESS ? value : L"<unreadable " + std::to_wstring(status) + L">";
}

// Sets hold names only, so comparisons ignore the order in which the registry enumerates them.
struct KeyContents {
    std::set<std::wstring> values;
    std::set<std::wstring> subkeys;
};

// A key that cannot be opened yields two empty sets, the same as an empty key. The default value
// enumerates as an empty name, which is why the server key is expected to list L"".
KeyContents ReadKeyContents(HKEY root, const std::wstring& path) {
    KeyContents contents;
    HKEY raw = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS) {
        return contents;
    }
    const UniqueRegKey key(raw);
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        // Reset on each pass because the call overwrites it with the length it read; enumeration
        // ends at the first error, normally ERROR_NO_MORE_ITEMS.
        DWORD chars = 256;
        if (RegEnumValueW(key.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        contents.values.insert(name);
    }
    for (DWORD i = 0;; ++i) {
        DWORD chars = 256;
        if (RegEnumKeyExW(key.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        contents.subkeys.insert(name);
    }
    return contents;
}

// ASSERT_EQ in a void helper returns only from the helper; the calling test goes on running.
void SetProbe(HKEY root, const wchar_t* key) {
    const DWORD one = 1;
    ASSERT_EQ(RegSetKeyValueW(root, key, kProbeValue, REG_DWORD, &one, sizeof(one)), ERROR_SUCCESS);
}

bool HasProbe(HKEY root, const wchar_t* key) {
    // Passing no data buffer checks only that a DWORD value of that name exists.
    return RegGetValueW(root, key, kProbeValue, RRF_RT_REG_DWORD, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// Exactly the entries of a registration of `dllPath`, nothing more.
void ExpectRegisteredFrom(const std::wstring& dllPath) {
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kClassKey, nullptr), kDescription);
    // The stored server path must match the form ToLower gives, so a mixed-case path fails.
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kServerKey, nullptr), ToLower(dllPath));
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kServerKey, L"ThreadingModel"), L"Apartment");
    // Exact sets of values and subkeys catch anything the registration writes beyond what is
    // listed.
    const KeyContents serverKey = ReadKeyContents(HKEY_CLASSES_ROOT, kServerKey);
    EXPECT_EQ(serverKey.values, (std::set<std::wstring>{L"", L"ThreadingModel"}));
    EXPECT_TRUE(serverKey.subkeys.empty());
    EXPECT_EQ(ReadKeyContents(HKEY_CLASSES_ROOT, kClassKey).subkeys, (std::set<std::wstring>{L"InprocServer32"}));

    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kAsioKey, L"CLSID"), L"{9EFC924D-7F04-4F06-A155-DAB597562576}");
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kAsioKey, L"Description"), kDescription);
    const KeyContents asioKey = ReadKeyContents(HKEY_LOCAL_MACHINE, kAsioKey);
    EXPECT_EQ(asioKey.values, (std::set<std::wstring>{L"CLSID", L"Description"}));
    EXPECT_TRUE(asioKey.subkeys.empty());
}

// Checks only the two registered keys; the ASIO list key itself may remain.
void ExpectUnregistered() {
    EXPECT_FALSE(RegistryKeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, kAsioKey));
}

// A copy of the server in a directory of its own, on the C: drive of the prefix.
class ServerCopy {
public:
    // CreateDirectoryW failing on an existing directory is harmless; CopyFileW with FALSE
    // overwrites a copy left from an earlier run.
    ServerCopy() {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        m_directory = std::wstring(temp) + L"brk7 server copy";
        CreateDirectoryW(m_directory.c_str(), nullptr);
        m_path = m_directory + L"\\brk7asio.dll";
        EXPECT_TRUE(CopyFileW(PathBesideTests(L"brk7asio.dll").c_str(), m_path.c_str(), FALSE));
    }
    ~ServerCopy() {
        // The file goes first because RemoveDirectoryW removes only an empty directory.
        DeleteFileW(m_path.c_str());
        RemoveDirectoryW(m_directory.c_str());
    }
    const std::wstring& path() const { return m_path; }

private:
    std::wstring m_directory;
    std::wstring m_path;
};

class RegistrationTest : public ::testing::Test {
protected:
    // Unregistering must report success even when nothing is registered, so a leftover
    // registration cannot affect a test.
    void SetUp() override { ASSERT_EQ(Regsvr32({L"/u", L"/s", m_dll}), 0u); }
    void TearDown() override { EXPECT_EQ(Regsvr32({L"/u", L"/s", m_dll}), 0u); }

    const std::wstring m_dll = PathBesideTests(L"brk7asio.dll");
};

TEST_F(RegistrationTest, WritesTheClassKeyAndTheAsioEntry) {
    ASSERT_EQ(Regsvr32({L"/s", m_dll}), 0u);
    ExpectRegisteredFrom(m_dll);
}

TEST_F(RegistrationTest, SecondRegistrationKeepsTheClassKeyAndRewritesTheAsioEntry) {
    ASSERT_EQ(Regsvr32({L"/s", m_dll}), 0u);
    // Probes mark both keys; after the second registration the class-key probe must survive and
    // the ASIO probe must be gone.
    SetProbe(HKEY_CLASSES_ROOT, kClassKey);
    SetProbe(HKEY_LOCAL_MACHINE, kAsioKey);

    ASSERT_EQ(Regsvr32({L"/s", m_dll}), 0u);
    EXPECT_TRUE(HasProbe(HKEY_CLASSES_ROOT, kClassKey)) << "unchanged server path: class key kept";
    EXPECT_FALSE(HasProbe(HKEY_LOCAL_MACHINE, kAsioKey)) << "ASIO entry written afresh";
    // Removes the probe so the class key holds only what registration wrote before the full check.
    RegDeleteKeyValueW(HKEY_CLASSES_ROOT, kClassKey, kProbeValue);
    ExpectRegisteredFrom(m_dll);
    // Rewriting the entry must not leave a second driver entry under the list.
    EXPECT_EQ(ReadKeyContents(HKEY_LOCAL_MACHINE, kAsioList).subkeys.count(L"Brennic KR-7 ASIO Driver"), 1u);
}

TEST_F(RegistrationTest, RegistrationFromAnotherPathReplacesTheClassKey) {
    ASSERT_EQ(Regsvr32({L"/s", m_dll}), 0u);
    SetProbe(HKEY_CLASSES_ROOT, kClassKey);
    const ServerCopy copy;

    // A different server path must replace the class key, so the probe vanishes and InprocServer32
    // names the copy.
    ASSERT_EQ(Regsvr32({L"/s", copy.path()}), 0u);
    EXPECT_FALSE(HasProbe(HKEY_CLASSES_ROOT, kClassKey));
    ExpectRegisteredFrom(copy.path());
    // Unregisters the copy before its destructor deletes the file; TearDown then unregisters the
    // original.
    EXPECT_EQ(Regsvr32({L"/u", L"/s", copy.path()}), 0u);
}

TEST_F(RegistrationTest, UnregistrationRemovesBothAndSucceedsWhenNothingIsRegistered) {
    ASSERT_EQ(Regsvr32({L"/s", m_dll}), 0u);
    ASSERT_EQ(Regsvr32({L"/u", L"/s", m_dll}), 0u);
    ExpectUnregistered();
    // A second unregistration with nothing registered still exits with 0 and leaves nothing
    // behind.
    EXPECT_EQ(Regsvr32({L"/u", L"/s", m_dll}), 0u);
    ExpectUnregistered();
}

// The server's exports called directly, from a module this test loaded.
class ServerModule {
public:
    // Keeps the server loaded for this object's lifetime, alongside any load COM makes of the same
    // file.
    ServerModule() : m_module(LoadLibraryW(PathBesideTests(L"brk7asio.dll").c_str())) {
        EXPECT_NE(m_module, nullptr);
    }
    ~ServerModule() { FreeLibrary(m_module); }

    template <typename Fn>
    Fn* get(const char* name) const {
        // The cast goes through void* to turn GetProcAddress's generic function pointer into the
        // requested signature.
        return reinterpret_cast<Fn*>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
    }
    HRESULT registerServer() const { return get<HRESULT __stdcall()>("DllRegisterServer")(); }
    HRESULT canUnloadNow() const { return get<HRESULT __stdcall()>("DllCanUnloadNow")(); }
    HRESULT getClassObject(REFCLSID clsid, REFIID iid, void** out) const {
        return get<HRESULT __stdcall(REFCLSID, REFIID, void**)>("DllGetClassObject")(clsid, iid, out);
    }

private:
    HMODULE m_module;
};

// A list of ASIO drivers that cannot take a new entry: a volatile key accepts no lasting subkey.
TEST_F(RegistrationTest, FailureToWriteTheAsioEntryIsReported) {
    // Deleting the list would erase other drivers' entries, so the test runs only on an empty
    // list.
    const KeyContents list = ReadKeyContents(HKEY_LOCAL_MACHINE, kAsioList);
    if (!list.subkeys.empty()) {
        GTEST_SKIP() << "other ASIO drivers are registered in this prefix";
    }
    test::DeleteRegistryTree(HKEY_LOCAL_MACHINE, kAsioList);
    HKEY raw = nullptr;
    // The list is recreated as volatile, so the server's attempt to add its lasting entry under it
    // fails.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAsioList, 0, nullptr, REG_OPTION_VOLATILE, KEY_WRITE, nullptr,
                              &raw, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(raw);

    const ServerModule server;
    // Calling DllRegisterServer directly exposes its HRESULT, which regsvr32 would reduce to an
    // exit code.
    EXPECT_EQ(server.registerServer(), E_FAIL);
    // Removes the volatile list so later registrations can create an ordinary one.
    test::DeleteRegistryTree(HKEY_LOCAL_MACHINE, kAsioList);
}

// --- Creation through COM ---------------------------------------------------------------------

class ComInit {
public:
    // A single-threaded apartment matches the Apartment threading model; S_OK also requires that
    // this thread was not already initialized.
    ComInit() { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
    ~ComInit() { CoUninitialize(); }
};

class ComClientTest : public RegistrationTest {
protected:
    void SetUp() override {
        RegistrationTest::SetUp();
        // Registers after the base SetUp has cleared any earlier registration.
        ASSERT_EQ(Regsvr32({L"/s", m_dll}), 0u);
    }

    // The interface asked for is the class id itself: the driver hands out its IASIO interface
    // under that id.
    HRESULT create(IASIO** driver) {
        return CoCreateInstance(CLSID_Brk7AsioDriver, nullptr, CLSCTX_INPROC_SERVER, CLSID_Brk7AsioDriver,
                                reinterpret_cast<void**>(driver));
    }

    // Constructed before m_server and destroyed after it, so COM stays initialized while the
    // module is held.
    const ComInit m_com;
    const ServerModule m_server;  // the same module COM loads, kept loaded for the direct calls
};

TEST_F(ComClientTest, OneDriverObjectPerProcess) {
    IASIO* first = nullptr;
    ASSERT_EQ(create(&first), S_OK);
    char name[32] = {};
    first->getDriverName(name);
    EXPECT_STREQ(name, "Brennic KR-7 ASIO Driver");
    EXPECT_EQ(first->getDriverVersion(), 1);

    IASIO* second = nullptr;
    // While one driver object lives, a second creation fails with E_OUTOFMEMORY and leaves the
    // pointer null.
    EXPECT_EQ(create(&second), E_OUTOFMEMORY);
    EXPECT_EQ(second, nullptr);

    // Release returning 0 frees the single slot, so the next creation succeeds.
    EXPECT_EQ(first->Release(), 0u);
    ASSERT_EQ(create(&second), S_OK) << "the next object can be made once the first is gone";
    EXPECT_EQ(second->Release(), 0u);
}

TEST_F(ComClientTest, DriverAnswersItsClassIdAndIUnknownOnly) {
    IASIO* driver = nullptr;
    ASSERT_EQ(create(&driver), S_OK);
    IUnknown* unknown = nullptr;
    IUnknown* unknownAgain = nullptr;
    ASSERT_EQ(driver->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    ASSERT_EQ(unknown->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknownAgain)), S_OK);
    // Two IUnknown queries must return the same pointer, the COM rule for object identity.
    EXPECT_EQ(unknown, unknownAgain) << "one identity";
    IASIO* asio = nullptr;
    ASSERT_EQ(unknown->QueryInterface(CLSID_Brk7AsioDriver, reinterpret_cast<void**>(&asio)), S_OK);
    EXPECT_EQ(asio, driver);

    for (const IID* other : {&IID_IClassFactory, &IID_IDispatch, &IID_IPersist}) {
        // A non-null sentinel proves the refusal writes null into the out pointer.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(driver->QueryInterface(*other, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    asio->Release();
    unknownAgain->Release();
    unknown->Release();
    EXPECT_EQ(driver->Release(), 0u);
}

TEST_F(ComClientTest, ClassObjectOnlyForTheDriverClassAndFactoryInterfaces) {
    // Any GUID other than the driver's class serves as an unknown class; IID_IPersist is reused
    // for it.
    const CLSID otherClass = IID_IPersist;
    struct Case {
        const CLSID* clsid;
        const IID* iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {&CLSID_Brk7AsioDriver, &IID_IClassFactory, S_OK},
        {&CLSID_Brk7AsioDriver, &IID_IUnknown, S_OK},
        {&CLSID_Brk7AsioDriver, &IID_IDispatch, E_NOINTERFACE},
        {&otherClass, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {&otherClass, &IID_IDispatch, E_NOINTERFACE},  // the interface is checked first
    };
    for (const Case& c : cases) {
        IUnknown* object = nullptr;
        EXPECT_EQ(m_server.getClassObject(*c.clsid, *c.iid, reinterpret_cast<void**>(&object)), c.expected);
        // An object comes back exactly when the call succeeds.
        EXPECT_EQ(object != nullptr, c.expected == S_OK);
        if (object != nullptr) {
            EXPECT_EQ(object->Release(), 0u) << "the caller holds the only reference";
        }
    }
}

TEST_F(ComClientTest, ServerUnloadsOnlyWithoutObjectsAndLocks) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(m_server.getClassObject(CLSID_Brk7AsioDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    // Only live driver objects and server locks keep the module loaded; an outstanding factory
    // does not.
    EXPECT_EQ(m_server.canUnloadNow(), S_OK) << "a factory alone does not hold the server";

    IASIO* driver = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, CLSID_Brk7AsioDriver, reinterpret_cast<void**>(&driver)), S_OK);
    EXPECT_EQ(m_server.canUnloadNow(), S_FALSE);
    driver->Release();
    EXPECT_EQ(m_server.canUnloadNow(), S_OK);

    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(m_server.canUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(m_server.canUnloadNow(), S_OK);

    void* refused = nullptr;
    // The driver is made, fails the query and is released, so nothing is left holding the server.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &refused), E_NOINTERFACE);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(m_server.canUnloadNow(), S_OK) << "the object made for a refused query is gone again";
    factory->Release();
}

// An outer object that aggregates the driver and counts the calls the driver forwards to it.
class CountingOuter : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        ++queries;
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }

    int queries = 0;
    ULONG references = 1;
};

TEST_F(ComClientTest, AggregatedDriverForwardsItsIUnknownToTheOuterObject) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(m_server.getClassObject(CLSID_Brk7AsioDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    CountingOuter outer;
    void* refused = nullptr;
    // Under aggregation only IUnknown may be requested, so asking for the driver id fails and
    // nothing stays alive.
    EXPECT_EQ(factory->CreateInstance(&outer, CLSID_Brk7AsioDriver, &refused), E_NOINTERFACE);
    EXPECT_EQ(m_server.canUnloadNow(), S_OK);

    IUnknown* inner = nullptr;  // the driver's non-delegating face
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    IASIO* driver = nullptr;
    ASSERT_EQ(inner->QueryInterface(CLSID_Brk7AsioDriver, reinterpret_cast<void**>(&driver)), S_OK);
    // These reach the outer object through delegation; the pair nets zero, so its count stays at
    // 1.
    driver->AddRef();
    driver->Release();
    void* viaOuter = nullptr;
    // Delegated to the outer object, which refuses, so viaOuter stays null and the query count
    // becomes 1.
    driver->QueryInterface(IID_IUnknown, &viaOuter);
    EXPECT_EQ(outer.queries, 1);
    EXPECT_EQ(outer.references, 1u) << "AddRef and Release went to the outer object";

    // The aggregate keeps the inner interface counted on the inner object: one reference each.
    EXPECT_EQ(inner->Release(), 1u);
    // Two references were taken on the inner object, one by creation and one by the query for the
    // driver interface.
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(m_server.canUnloadNow(), S_OK);
    factory->Release();
}

}  // namespace
}  // namespace brk7
