// The server's exported entry points. Only this file and the COM object classes know COM exists.
#include "class_factory.h"
#include "driver_identity.h"
#include "itf_asio_driver.h"
#include "self_registration.h"

#include <objbase.h>

#include <new>

namespace {

const brk7::ServerRegistration kServer = {
    brk7::kServerFileName, &brk7::CLSID_Brk7AsioDriver, brk7::kDriverListName, brk7::kDriverListName, L"Apartment",
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        OutputDebugStringW(L"DLL_PROCESS_ATTACH\n\n");
        // The DLL does nothing for thread attach or detach, so those notifications are switched
        // off.
        DisableThreadLibraryCalls(module);
    } else if (reason == DLL_PROCESS_DETACH) {
        OutputDebugStringW(L"DLL_PROCESS_DETACH\n\n");
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    // The interface is checked before the table search and the backend start, so a request for any
    // other interface starts nothing.
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) {
        return E_NOINTERFACE;
    }
    const brk7::ClassTableEntry* entry = brk7::FindClass(clsid);
    if (entry == nullptr) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    // The device backend is started only once a known class is asked for; if it fails, no factory
    // is made.
    if (!brk7::StartDeviceBackend()) {
        return E_FAIL;
    }
    auto* factory = new (std::nothrow) brk7::CClassFactory(*entry);
    if (factory == nullptr) {
        return E_OUTOFMEMORY;
    }
    // This AddRef gives the caller the single reference whose Release deletes the factory.
    factory->AddRef();
    *out = static_cast<IClassFactory*>(factory);
    return S_OK;
}

STDAPI DllCanUnloadNow() {
    // Any one of the three conditions keeps the DLL loaded: the backend refusing, a server lock
    // held, or a live object counted by CBaseObject.
    return !brk7::DeviceBackendAllowsUnload() || brk7::CClassFactory::lockCount() > 0 ||
                   brk7::CBaseObject::liveObjects() > 0
               ? S_FALSE
               : S_OK;
}

STDAPI DllRegisterServer() {
    // Only kRegistrationOk maps to S_OK; every other result becomes E_FAIL.
    return brk7::RegisterServer(kServer) == brk7::kRegistrationOk ? S_OK : E_FAIL;
}

STDAPI DllUnregisterServer() {
    return brk7::UnregisterServer(kServer) == brk7::kRegistrationOk ? S_OK : E_FAIL;
}
