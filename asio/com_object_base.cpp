/*
 * Provides the reference counting and aggregation plumbing of the server's COM objects. CUnknown
 * keeps a non-delegating IUnknown with its own count, and its owner methods pass calls to the
 * aggregating outer object when one was given, else to that inner IUnknown. CBaseObject's count of
 * live objects is what DllCanUnloadNow checks.
 */
#include "com_object_base.h"

#include <algorithm>

namespace brk7 {

std::atomic<long> CBaseObject::s_liveObjects{0};

CUnknown::CUnknown(const wchar_t* /*name*/, IUnknown* outer) noexcept : m_outer(outer) {}

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID iid, void** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    // Hands out the non-delegating IUnknown, which an aggregating caller must get first, as
    // CreateInstance requires.
    if (IsEqualIID(iid, IID_IUnknown)) {
        *out = static_cast<INonDelegatingUnknown*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() {
    return static_cast<ULONG>(std::max<LONG>(++m_references, 1));
}

ULONG CUnknown::NonDelegatingRelease() {
    const LONG count = --m_references;
    if (count == 0) {
        // Releases made by the destructor (of interfaces it held on itself) must not destroy the
        // object a second time.
        m_references = 1;
        delete this;
        return 0;
    }
    // A count still above 0 is reported as at least 1; the returned value is not meant to decide
    // lifetime.
    return static_cast<ULONG>(std::max<LONG>(count, 1));
}

HRESULT CUnknown::ownerQueryInterface(REFIID iid, void** out) {
    // With an outer object, queries and counts go to it, so the aggregate has one identity and one
    // lifetime.
    return m_outer != nullptr ? m_outer->QueryInterface(iid, out) : NonDelegatingQueryInterface(iid, out);
}

ULONG CUnknown::ownerAddRef() {
    return m_outer != nullptr ? m_outer->AddRef() : NonDelegatingAddRef();
}

ULONG CUnknown::ownerRelease() {
    return m_outer != nullptr ? m_outer->Release() : NonDelegatingRelease();
}

}  // namespace brk7
