// Reference counting and aggregation support for the server's COM objects.
#pragma once

#include <unknwn.h>

#include <atomic>

namespace brk7 {

// Counts the server's live objects: the server may unload only when none is left.
class CBaseObject {
public:
    CBaseObject() noexcept { ++s_liveObjects; }
    ~CBaseObject() { --s_liveObjects; }
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    static long liveObjects() noexcept { return s_liveObjects; }

private:
    static std::atomic<long> s_liveObjects;
};

// The object's own IUnknown face, which holds its reference count when the object is aggregated
// and its public IUnknown calls go to the outer object. Same slot layout as IUnknown.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    // `name` is for diagnostics only; `outer` is the aggregating object or null.
    CUnknown(const wchar_t* name, IUnknown* outer) noexcept;
    virtual ~CUnknown() = default;

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

protected:
    // IUnknown of the owner: the outer object when aggregated, else this object's own face.
    HRESULT ownerQueryInterface(REFIID iid, void** out);
    ULONG ownerAddRef();
    ULONG ownerRelease();

private:
    IUnknown* const m_outer;
    std::atomic<LONG> m_references{0};
};

}  // namespace brk7
