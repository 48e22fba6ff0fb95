// The class factory handed out by DllGetClassObject, one per request.
#pragma once

#include "class_table.h"

namespace brk7 {

class CClassFactory : public IClassFactory {
public:
    explicit CClassFactory(const ClassTableEntry& entry) noexcept : m_entry(entry) {}
    virtual ~CClassFactory() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

    // Server locks taken through LockServer and not yet given back.
    static long lockCount() noexcept { return s_locks; }

private:
    const ClassTableEntry& m_entry;
    // Plain counts: the server is registered for the apartment model, so one thread uses them.
    ULONG m_references = 0;
    static long s_locks;
};

}  // namespace brk7
