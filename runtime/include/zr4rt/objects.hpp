// The kernel object manager: guest-visible object headers and bodies carved from guest RAM, one host
// record per object with its pointer and handle counts, handle values the guest passes back, names, and
// the delete procedure of each type when the last reference goes.
//
// Its lock is a leaf with respect to the dispatcher lock: callers reference an object, let go of this
// lock, then operate on signal state, and dereference afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace zr4rt {

struct GuestThread;

namespace kernel {

// Type indices: the object manager's type of an object, also the slot of its delete procedure.
enum ObjectTypeIndex : uint8_t {
    kObEvent = 0,
    kObSemaphore = 1,
    kObMutant = 2,
    kObTimer = 3,
    kObThread = 4,
    kObFile = 5,
    kObSymbolicLink = 6,
};

// The handle that names the calling guest thread.
inline constexpr uint32_t kCurrentThreadHandle = 0xFFFFFFFEu;
// An object slot: a 16-byte guest header, then at most this many bytes of body.
inline constexpr uint32_t kObjectHeaderBytes = 16;
inline constexpr uint32_t kMaxObjectBody = 48;

// Host record of one object (keyed by body VA).
struct ObjectRecord {
    uint8_t type_index = 0;
    bool has_header = false;  // slot objects; thread objects (KTHREADs) have none
    int32_t pointer_count = 0;
    int32_t handle_count = 0;
    std::string name;  // lower-cased; empty for unnamed objects
};

// A new object of the type with a zeroed body of body_size bytes (at most kMaxObjectBody). With a name
// already in use, returns that object when its type matches (nothing added or initialised) and 0
// otherwise; *existed tells which case it was. 0 also when no guest memory is left.
uint32_t create_object(uint8_t type_index, uint32_t body_size, const std::string& name, bool* existed);
// A new handle for the object (one pointer and one handle reference); 0 for a VA that is no object or
// when handles are exhausted. The _locked form is for callers that already hold the object lock.
uint32_t create_handle(uint32_t body_va);
uint32_t create_handle_locked(uint32_t body_va);
// Resolves a handle (kCurrentThreadHandle: the calling guest thread) and adds a pointer reference.
// required_type is an OBJECT_TYPE VA or 0 for any type. Returns an NT status.
uint32_t reference_by_handle(uint32_t handle, uint32_t required_type, uint32_t* object, uint8_t* type_index);
uint32_t reference_by_name(const std::string& name, uint32_t required_type, uint32_t* object);
void ob_reference(uint32_t body_va);
// Drops one pointer reference; the object is deleted when none is left.
void ob_dereference(uint32_t body_va);
// Deletes the object when unreferenced; the caller holds the object lock.
void delete_if_unreferenced(uint32_t body_va);
uint32_t close_handle(uint32_t handle);
uint32_t create_thread_handle(GuestThread* t);
GuestThread* thread_by_handle(uint32_t handle);
// Guest VA of the OBJECT_TYPE data export of a type index (0 when the game does not import it).
uint32_t object_type_va(uint8_t type_index);
// Called with the body VA (under the object lock) when an object of that type is deleted. It must not
// call back into the object manager.
void set_delete_procedure(uint8_t type_index, void (*procedure)(uint32_t body_va));

// Diagnostics and tests: a copy of an object's record; false when the VA has none.
bool object_record(uint32_t body_va, ObjectRecord* out);
// The object a handle maps to, 0 when the handle is not in the table (no reference is taken).
uint32_t handle_target(uint32_t handle);

}  // namespace kernel
}  // namespace zr4rt
