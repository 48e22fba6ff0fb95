// Pointer references: each referenced body keeps its object alive, independently of the
// object's handles, until its last ObDereferenceObject.
#include "object_reference.h"

#include <map>
#include <mutex>

#include "bugcheck_codes.h"
#include "km/irql.h"
#include "sim/runtime.h"
#include "user_process_internal.h"

namespace {

// Keeps a process-wide table from each referenced object's body pointer to a strong pointer on
// that object and a count of pointer references, so a body handed to a driver stays valid after
// its handles close. ReferenceNewObject and ObReferenceObjectByHandle create or bump an entry,
// ObReferenceObject only bumps one that exists, and ObDereferenceObject drops one and, at zero,
// erases the entry. ObReferenceObjectByHandle resolves the handle first: a UserMode call goes
// through the current process's handles with type and access checks, and a KernelMode call goes
// through the kernel handle table. Misuse of any of these calls bugchecks instead of returning a
// status.
struct Reference {
    // Strong pointer that keeps the object alive while count is nonzero; the dereference that
    // brings count to zero moves it out and releases it.
    std::shared_ptr<sim::ReferencedObject> object;
    // Outstanding pointer references. A new map entry is value-initialized, so it starts at zero,
    // which ReferenceNewObject checks and ObReferenceObjectByHandle increments from.
    ULONG count;
};

struct ReferenceTable {
    std::mutex lock;                        // taken without any other runtime lock held
    std::map<PVOID, Reference> references;  // by body
};

ReferenceTable& Table() {
    // Never deleted, so no destructor runs on the table at program exit.
    static ReferenceTable* table = new ReferenceTable;
    return *table;
}

// Parameter 1 of DRIVER_VERIFIER_DETECTED_VIOLATION for a user handle referenced from kernel mode.
constexpr ULONG_PTR kVerifierUserHandleInKernelMode = 0xF6;

// What a handle of the calling thread's process stands for, checked as for a user-mode caller:
// a kernel handle or one the process does not hold is invalid; the object type is checked
// before the access the handle grants.
NTSTATUS LookUpUserHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                          std::shared_ptr<sim::ReferencedObject>* referenced) {
    sim::user::internal::ProcessState* process = sim::user::internal::CurrentProcess();
    sim::user::internal::HandleEntry entry;
    // A kernel handle, no current process, or a value the process does not hold all give
    // STATUS_INVALID_HANDLE before any type or access check.
    if (sim::user::internal::IsKernelHandle(handle) || process == nullptr ||
        !sim::user::internal::LookupHandle(*process, handle, &entry)) {
        return STATUS_INVALID_HANDLE;
    }
    *referenced = std::dynamic_pointer_cast<sim::ReferencedObject>(entry.object);
    // An entry whose object is not a ReferencedObject has no body to hand out, so it counts as a
    // type mismatch.
    if (*referenced == nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
    // A null objectType skips the type check; otherwise the type must match exactly.
    if (objectType != nullptr && (*referenced)->ObjectType() != objectType) return STATUS_OBJECT_TYPE_MISMATCH;
    // Every requested bit must be granted: with granted 0x3, desiredAccess 0x1 passes and 0x5
    // gives STATUS_ACCESS_DENIED.
    if ((entry.granted & desiredAccess) != desiredAccess) return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

NTSTATUS LookUpKernelHandle(HANDLE handle, POBJECT_TYPE objectType,
                            std::shared_ptr<sim::ReferencedObject>* referenced) {
    sim::user::internal::ProcessState* process = sim::user::internal::CurrentProcess();
    sim::user::internal::HandleEntry entry;
    // A value the current process holds as a user handle is a verifier violation when referenced
    // with KernelMode.
    if (!sim::user::internal::IsKernelHandle(handle) && process != nullptr &&
        sim::user::internal::LookupHandle(*process, handle, &entry)) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, kVerifierUserHandleInKernelMode, ULONG_PTR(handle), 0, 0,
                      "ObReferenceObjectByHandle of user handle %p with AccessMode KernelMode: a handle "
                      "from user mode is referenced with UserMode, which checks its access",
                      handle);
    }
    // The kernel table is the one in object_table.cpp; an unknown value gives
    // STATUS_INVALID_HANDLE.
    const std::shared_ptr<sim::KernelObject> found = sim::LookupHandle(handle);
    if (found == nullptr) return STATUS_INVALID_HANDLE;
    *referenced = std::dynamic_pointer_cast<sim::ReferencedObject>(found);
    if (*referenced == nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
    if (objectType != nullptr && (*referenced)->ObjectType() != objectType) return STATUS_OBJECT_TYPE_MISMATCH;
    return STATUS_SUCCESS;
}

}  // namespace

namespace sim {

PVOID ReferenceNewObject(std::shared_ptr<ReferencedObject> object) {
    PVOID const body = object->Body();
    ReferenceTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    // The body pointer is the table key, so an entry that still has references at this address
    // bugchecks.
    Reference& reference = table.references[body];
    if (reference.count != 0) {
        sim::BugCheck(REFERENCE_BY_POINTER, 0, ULONG_PTR(body), reference.count, 0,
                      "a new object at %p, which is still referenced", body);
    }
    reference.object = std::move(object);
    // The first reference belongs to the caller and is released by one ObDereferenceObject.
    reference.count = 1;
    return body;
}

}  // namespace sim

extern "C" {

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess,
                                   POBJECT_TYPE objectType, KPROCESSOR_MODE accessMode,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION handleInformation) {
    // Only PASSIVE_LEVEL is allowed here, while taking or dropping a reference by pointer allows
    // up to DISPATCH_LEVEL.
    sim::RequireIrql(PASSIVE_LEVEL, "ObReferenceObjectByHandle");
    sim::RequireArgument(object, "ObReferenceObjectByHandle", "Object");
    if (handleInformation != nullptr) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(handleInformation), 0, 0,
                      "ObReferenceObjectByHandle with HandleInformation: the simulation "
                      "supports only a null HandleInformation");
    }
    // Any mode other than KernelMode and UserMode bugchecks.
    if (accessMode != KernelMode && accessMode != UserMode) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(handle), ULONG_PTR(accessMode), 0,
                      "ObReferenceObjectByHandle with AccessMode %d", int(accessMode));
    }
    *object = nullptr;
    // The lookups may set this even when they fail; only a successful status reaches the table,
    // and *object stays null otherwise.
    std::shared_ptr<sim::ReferencedObject> referenced;
    const NTSTATUS status = accessMode == UserMode
                                ? LookUpUserHandle(handle, desiredAccess, objectType, &referenced)
                                : LookUpKernelHandle(handle, objectType, &referenced);
    if (!NT_SUCCESS(status)) return status;
    PVOID const body = referenced->Body();
    ReferenceTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    // A body first seen here gets a new entry at zero, which the increment below makes one.
    Reference& reference = table.references[body];
    // On an existing entry this replaces the held pointer; the count keeps the earlier references.
    reference.object = std::move(referenced);
    ++reference.count;
    *object = body;
    return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID object) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "ObReferenceObject");
    sim::RequireArgument(object, "ObReferenceObject", "Object");
    ReferenceTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    // Only a body already in the table can gain a reference this way.
    const auto found = table.references.find(object);
    if (found == table.references.end()) {
        sim::BugCheck(REFERENCE_BY_POINTER, 0, ULONG_PTR(object), 0, 0,
                      "ObReferenceObject of %p, which is not a referenced object: take the first "
                      "reference with ObReferenceObjectByHandle",
                      object);
    }
    ++found->second.count;
}

void ObDereferenceObject(PVOID object) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "ObDereferenceObject");
    sim::RequireArgument(object, "ObDereferenceObject", "Object");
    // Declared before the guard, so it is destroyed after the guard releases the lock and the
    // object's destructor runs without the table lock held.
    std::shared_ptr<sim::ReferencedObject> last;  // destroyed outside the lock
    ReferenceTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const auto found = table.references.find(object);
    if (found == table.references.end()) {
        sim::BugCheck(REFERENCE_BY_POINTER, 0, ULONG_PTR(object), 0, 0,
                      "ObDereferenceObject of %p, which holds no reference (one dereference "
                      "too many?)",
                      object);
    }
    // Example: after two references, the first dereference leaves count 1 and the second erases
    // the entry, so a third bugchecks as holding no reference.
    if (--found->second.count == 0) {
        last = std::move(found->second.object);
        table.references.erase(found);
    }
}

}  // extern "C"
