// The object's own IUnknown in the port class framework's aggregation pattern: it holds the
// reference count and answers query-interface for the object. The object's interface faces
// forward query-interface, add-reference and release to the outer IUnknown, which is this face
// unless another object aggregates the owner.
//
// It is a member of its owner rather than a base class: its three methods carry the same names
// as those of the forwarding faces, and one class cannot override both sets.
#pragma once

#include "kernel_platform.h"

// `Owner` provides NonDelegatingQueryInterface(REFIID, PVOID*) and is deleted, through its own
// class, when the count returns to 0. Any IRQL <= DISPATCH_LEVEL.
template <class Owner>
class NonDelegatingUnknown final : public IUnknown {
public:
    explicit NonDelegatingUnknown(Owner& owner) : m_owner(owner), m_references(0) {}
    NonDelegatingUnknown(const NonDelegatingUnknown&) = delete;
    NonDelegatingUnknown& operator=(const NonDelegatingUnknown&) = delete;

    STDMETHODIMP QueryInterface(REFIID interfaceId, PVOID* object) override {
        return m_owner.NonDelegatingQueryInterface(interfaceId, object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&m_references)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG left = InterlockedDecrement(&m_references);
        if (left == 0) delete &m_owner;  // destroys this face too; nothing of it is touched after
        return ULONG(left);
    }

private:
    Owner& m_owner;
    LONG volatile m_references;  // starts at 0: the creation routine adds the first reference
};
