/*
 * Implements the IClassFactory that makes objects for one class table entry. QueryInterface
 * answers only IUnknown and IClassFactory, the factory deletes itself when its count returns to 0,
 * CreateInstance builds an object through the entry's create function and hands out the requested
 * interface, and LockServer keeps the process-wide count that DllCanUnloadNow reads.
 */
#include "class_factory.h"

namespace brk7 {

long CClassFactory::s_locks = 0;

HRESULT CClassFactory::QueryInterface(REFIID iid, void** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef() {
    return ++m_references;
}

ULONG CClassFactory::Release() {
    // The count starts at 0, so the AddRef in DllGetClassObject makes it 1 and that holder's
    // Release deletes the factory; no member may be read after the delete.
    if (--m_references == 0) {
        delete this;
        return 0;
    }
    return m_references;
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    // An aggregating object must first get the inner object's own IUnknown.
    if (outer != nullptr && !IsEqualIID(iid, IID_IUnknown)) {
        return E_NOINTERFACE;
    }
    // Null from create is reported as out of memory; a new object arrives with 0 references.
    INonDelegatingUnknown* object = m_entry.create(outer);
    if (object == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The temporary reference destroys the object again when the query fails.
    object->NonDelegatingAddRef();
    // On success the count goes 0, then 1 with the temporary reference, then 2 after the query,
    // and back to 1 for the caller.
    const HRESULT result = object->NonDelegatingQueryInterface(iid, out);
    object->NonDelegatingRelease();
    return result;
}

HRESULT CClassFactory::LockServer(BOOL lock) {
    // Each TRUE adds one and each FALSE takes one away; the DLL stays loaded while the sum is
    // above 0.
    s_locks += lock ? 1 : -1;
    return S_OK;
}

}  // namespace brk7
