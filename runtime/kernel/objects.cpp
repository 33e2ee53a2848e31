// The kernel object manager: object slots in guest RAM with the console's object header in front of the
// body, one host record per object, the handle table, the name table and delete procedures.
#include "zr4rt/objects.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "sched/thread.hpp"
#include "sched/token.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"

namespace zr4rt::kernel {
namespace {

// Each object takes one 64-byte slot: the object header (kObjectHeaderBytes) comes first and the
// body follows it, so body VA minus kObjectHeaderBytes gives back the slot. The header holds the
// pointer count at +0, the handle count at +4 and the type VA at +8.
constexpr uint32_t kSlotBytes = 64;
// One slot block holds 0x10000 / 64 = 1024 slots.
constexpr uint32_t kBlockBytes = 0x10000;
// Handles start at 4 and go up in steps of 4, so the highest one issued fresh is 0x7FFFFFF8. Past
// it, only handles from free_handles are given out.
constexpr uint32_t kLastHandle = 0x7FFFFFFBu;
// Status values returned to the guest; 0 means success in every function below.
constexpr uint32_t kStatusInvalidHandleValue = 0xC0000008u;
constexpr uint32_t kStatusTypeMismatch = 0xC0000024u;
constexpr uint32_t kStatusNameNotFound = 0xC0000034u;
constexpr uint32_t kStatusNoResources = 0xC000009Au;

// OBJECT_TYPE data export ordinals of type indices 0-5.
constexpr std::array<uint32_t, 6> kTypeOrdinals = {16, 30, 22, 31, 259, 71};

// The single object manager state. Every map and vector here is read and written only under
// `mutex`.
struct ObjectManager {
    token::RuntimeMutex mutex;
    std::map<uint32_t, ObjectRecord> records;   // body VA -> record
    std::map<uint32_t, uint32_t> handles;       // handle -> body VA
    // Closed handles. The smallest one is reused first, before next_handle moves on.
    std::set<uint32_t> free_handles;
    uint32_t next_handle = 4;
    std::map<std::string, uint32_t> names;      // lower-cased name -> body VA
    std::vector<uint32_t> free_slots;           // slot VAs; the back is handed out next
    std::array<std::atomic<void (*)(uint32_t)>, 10> delete_procedures{};
};

// The manager is allocated once and never freed, so guest threads that run during or after static
// destruction still find it.
ObjectManager& om() {
    static auto* manager = new ObjectManager();  // never destroyed: guest threads outlive exit handlers
    return *manager;
}

// Names match without regard to case through ASCII folding: "Foo" and "FOO" become the same key.
// Bytes outside A-Z stay as they are.
std::string fold_name(const std::string& name) {
    std::string folded = name;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return folded;
}

void put_i32(uint32_t address, int32_t value) { std::memcpy(zr4_mem + address, &value, 4); }

// Mirrors the host counts into the guest header of a slot object.
void mirror_counts(uint32_t body_va, const ObjectRecord& record) {
    // Thread records have no header in front of their KTHREAD, so there is nothing in guest memory
    // to update.
    if (!record.has_header) return;
    put_i32(body_va - kObjectHeaderBytes + 0, record.pointer_count);
    put_i32(body_va - kObjectHeaderBytes + 4, record.handle_count);
}

// A new 64 KiB block of slots; false when the kernel allocator has no room.
bool add_slot_block(ObjectManager& m) {
    mem::PhysAlloc* phys = kernel_alloc();
    if (phys == nullptr) fatal(74, "kernel object created before kernel::init");
    // Page-aligned physical memory from anywhere in RAM. kRamView then turns the physical address
    // into a guest VA.
    const uint32_t block = phys->alloc(kBlockBytes, 0, mem::ram_size(), 0x1000);
    if (block == mem::kNoPage) return false;
    const uint32_t base = mem::kRamView + block;
    std::memset(zr4_mem + base, 0, kBlockBytes);
    // Pushed from the top so that the lowest slot is handed out first.
    for (uint32_t offset = kBlockBytes; offset != 0; offset -= kSlotBytes) m.free_slots.push_back(base + offset - kSlotBytes);
    return true;
}

// Returns 0 for a body with no record, and 0 when fresh handles run out and none are free. Each
// handle holds one pointer reference and one handle reference, and close_handle drops both.
uint32_t new_handle_locked(ObjectManager& m, uint32_t body_va) {
    auto record = m.records.find(body_va);
    if (record == m.records.end()) return 0;
    uint32_t handle;
    if (!m.free_handles.empty()) {
        handle = *m.free_handles.begin();
        m.free_handles.erase(m.free_handles.begin());
    } else {
        if (m.next_handle > kLastHandle) return 0;
        handle = m.next_handle;
        m.next_handle += 4;
    }
    m.handles[handle] = body_va;
    record->second.pointer_count += 1;
    record->second.handle_count += 1;
    mirror_counts(body_va, record->second);
    return handle;
}

// Only header objects are freed, once their pointer count reaches 0. Thread records never get
// here. The delete procedure runs before the slot is zeroed, so it can still read the body.
void delete_if_unreferenced_locked(ObjectManager& m, uint32_t body_va) {
    auto it = m.records.find(body_va);
    if (it == m.records.end()) return;
    ObjectRecord& record = it->second;
    if (record.pointer_count != 0 || !record.has_header) return;
    if (record.type_index < m.delete_procedures.size())
        if (auto procedure = m.delete_procedures[record.type_index].load(std::memory_order_acquire)) procedure(body_va);
    if (!record.name.empty()) {
        auto named = m.names.find(record.name);
        // The name entry is removed only if it still maps to this body.
        if (named != m.names.end() && named->second == body_va) m.names.erase(named);
    }
    // Handles still open here outlived their object through a surplus dereference. They are kept, so that
    // closing them stays valid, but they must stop naming the slot: the next object created reuses it, and
    // a stale handle would then reach (and could close) that object.
    if (record.handle_count > 0)
        for (auto& [handle, target] : m.handles)
            if (target == body_va) target = 0;
    const uint32_t slot = body_va - kObjectHeaderBytes;
    std::memset(zr4_mem + slot, 0, kSlotBytes);
    m.free_slots.push_back(slot);
    m.records.erase(it);
}

// The KTHREAD of the calling guest thread as an object, its record made on first use.
uint32_t current_thread_object_locked(ObjectManager& m) {
    // Returns 0 when the caller is not a guest thread. The KTHREAD gets a header-less thread
    // record, created here on first use.
    GuestThread* t = thread::current();
    if (t == nullptr) return 0;
    const uint32_t kthread = thread::kthread_of(t);
    auto [it, inserted] = m.records.try_emplace(kthread);
    if (inserted) {
        it->second.type_index = kObThread;
        it->second.has_header = false;
    }
    return kthread;
}

// The record must exist. A required_type of 0 accepts any type; any other value is compared with
// the OBJECT_TYPE VA of the record's type. On a mismatch no reference is taken and the outputs are
// left untouched.
uint32_t reference_found_locked(ObjectManager& m, uint32_t body_va, uint32_t required_type, uint32_t* object,
                                uint8_t* type_index) {
    ObjectRecord& record = m.records.at(body_va);
    if (required_type != 0 && object_type_va(record.type_index) != required_type) return kStatusTypeMismatch;
    record.pointer_count += 1;
    mirror_counts(body_va, record);
    if (object != nullptr) *object = body_va;
    if (type_index != nullptr) *type_index = record.type_index;
    return 0;
}

}  // namespace

// Returns 0 for an index of 6 or more, and for a type whose data export was never placed by
// init_thunks.
uint32_t object_type_va(uint8_t type_index) {
    if (type_index >= kTypeOrdinals.size()) return 0;
    return kdata_va(kTypeOrdinals[type_index]);
}

// If the name already exists, the existing body is returned with *existed set, and no reference is
// taken. The result is 0 when the existing object has another type. A new object starts with both
// counts at 0 and is not freed until a dereference or close brings it back to 0. Returns 0 when no
// slot block can be allocated.
uint32_t create_object(uint8_t type_index, uint32_t body_size, const std::string& name, bool* existed) {
    if (body_size > kMaxObjectBody) fatal(74, "kernel object body larger than its slot");
    const std::string folded = fold_name(name);
    const uint32_t type_va = object_type_va(type_index);
    ObjectManager& m = om();
    std::lock_guard<token::RuntimeMutex> lock(m.mutex);
    if (existed != nullptr) *existed = false;
    if (!folded.empty()) {
        auto named = m.names.find(folded);
        if (named != m.names.end()) {
            if (existed != nullptr) *existed = true;
            auto record = m.records.find(named->second);
            return record != m.records.end() && record->second.type_index == type_index ? named->second : 0;
        }
    }
    if (m.free_slots.empty() && !add_slot_block(m)) return 0;
    const uint32_t slot = m.free_slots.back();
    m.free_slots.pop_back();
    // The whole slot is zeroed again here, so nothing left in it by an earlier object or by the
    // memory reaches the new header or body.
    std::memset(zr4_mem + slot, 0, kSlotBytes);
    std::memcpy(zr4_mem + slot + 8, &type_va, 4);
    const uint32_t body = slot + kObjectHeaderBytes;
    ObjectRecord& record = m.records[body];
    // Reset in full so that a record left at this address cannot pass on counts or a name.
    record = ObjectRecord{};
    record.type_index = type_index;
    record.has_header = true;
    record.name = folded;
    if (!folded.empty()) m.names[folded] = body;
    return body;
}

uint32_t create_handle(uint32_t body_va) {
    ObjectManager& m = om();
    std::lock_guard<token::RuntimeMutex> lock(m.mutex);
    return new_handle_locked(m, body_va);
}

// The caller must already hold the manager mutex; this function takes no lock itself.
uint32_t create_handle_locked(uint32_t body_va) { return new_handle_locked(om(), body_va); }

uint32_t reference_by_handle(uint32_t handle, uint32_t required_type, uint32_t* object, uint8_t* type_index) {
    ObjectManager& m = om();
    std::lock_guard<token::RuntimeMutex> lock(m.mutex);
    uint32_t body_va;
    // The current-thread pseudo-handle has no table entry. It resolves to the calling thread's
    // KTHREAD and fails only off a guest thread.
    if (handle == kCurrentThreadHandle) {
        body_va = current_thread_object_locked(m);
        if (body_va == 0) return kStatusInvalidHandleValue;
    } else {
        auto it = m.handles.find(handle);
        if (it == m.handles.end()) return kStatusInvalidHandleValue;
        body_va = it->second;
        // A handle whose object a surplus dereference deleted names nothing any more.
        if (m.records.find(body_va) == m.records.end()) return kStatusInvalidHandleValue;
    }
    return reference_found_locked(m, body_va, required_type, object, type_index);
}

uint32_t reference_by_name(const std::string& name, uint32_t required_type, uint32_t* object) {
    const std::string folded = fold_name(name);
    ObjectManager& m = om();
    std::lock_guard<token::RuntimeMutex> lock(m.mutex);
    auto named = m.names.find(folded);
    if (named == m.names.end() || m.records.find(named->second) == m.records.end()) return kStatusNameNotFound;
    return reference_found_locked(m, named->second, required_type, object, nullptr);
}

// A body with no record is ignored. Each call must be paired with one ob_dereference.
void ob_reference(uint32_t body_va) {
    ObjectManager& m = om();
    std::lock_guard<token::RuntimeMutex> lock(m.mutex);
    auto it = m.records.find(body_va);
    if (it == m.records.end()) return;
    it->second.pointer_count += 1;
    mirror_counts(body_va, it->second);
}

void ob_dereference(uint32_t body_va) {
    ObjectManager& m = om();
    std::lock_guard<token::RuntimeMutex> lock(m.mutex);
    auto it = m.records.find(body_va);
    // A dereference at a count of 0 is ignored rather than wrapping the unsigned count.
    if (it == m.records.end() || it->second.pointer_count == 0) return;
    it->second.pointer_count -= 1;
    mirror_counts(body_va, it->second);
    delete_if_unreferenced_locked(m, body_va);
}

// The caller must hold the manager mutex.
void delete_if_unreferenced(uint32_t body_va) { delete_if_unreferenced_locked(om(), body_va); }

// Closing the current-thread pseudo-handle succeeds and does nothing. Any real handle goes back to
// free_handles, even when its object is already gone.
uint32_t close_handle(uint32_t handle) {
    if (handle == kCurrentThreadHandle) return 0;
    ObjectManager& m = om();
    std::lock_guard<token::RuntimeMutex> lock(m.mutex);
    auto it = m.handles.find(handle);
    if (it == m.handles.end()) return kStatusInvalidHandleValue;
    const uint32_t body_va = it->second;
    m.handles.erase(it);
    m.free_handles.insert(handle);
    auto record = m.records.find(body_va);
    // The handle of an object already deleted by a surplus dereference is just given back.
    if (record == m.records.end()) return 0;
    record->second.pointer_count -= 1;
    record->second.handle_count -= 1;
    mirror_counts(body_va, record->second);
    delete_if_unreferenced_locked(m, body_va);
    return 0;
}

// Replaces any record already kept for this KTHREAD with a fresh one, so its counts become 1 and 1
// after the handle is made.
uint32_t create_thread_handle(GuestThread* t) {
    const uint32_t kthread = thread::kthread_of(t);
    ObjectManager& m = om();
    std::lock_guard<token::RuntimeMutex> lock(m.mutex);
    ObjectRecord& record = m.records[kthread];
    record = ObjectRecord{};
    record.type_index = kObThread;
    record.has_header = false;
    return new_handle_locked(m, kthread);
}

// Takes no reference, and from_kthread runs after the lock is released. The current-thread
// pseudo-handle is not in the table, so it yields nullptr here.
GuestThread* thread_by_handle(uint32_t handle) {
    uint32_t kthread = 0;
    {
        ObjectManager& m = om();
        std::lock_guard<token::RuntimeMutex> lock(m.mutex);
        auto it = m.handles.find(handle);
        if (it == m.handles.end()) return nullptr;
        auto record = m.records.find(it->second);
        if (record == m.records.end() || record->second.type_index != kObThread) return nullptr;
        kthread = it->second;
    }
    return thread::from_kthread(kthread);
}

// An index outside the 10 entries is ignored without error.
void set_delete_procedure(uint8_t type_index, void (*procedure)(uint32_t)) {
    ObjectManager& m = om();
    if (type_index >= m.delete_procedures.size()) return;
    std::lock_guard<token::RuntimeMutex> lock(m.mutex);
    m.delete_procedures[type_index].store(procedure, std::memory_order_release);
}

bool object_record(uint32_t body_va, ObjectRecord* out) {
    ObjectManager& m = om();
    std::lock_guard<token::RuntimeMutex> lock(m.mutex);
    auto it = m.records.find(body_va);
    if (it == m.records.end()) return false;
    if (out != nullptr) *out = it->second;
    return true;
}

// Returns 0 for an unknown handle, and also for a handle whose object was deleted, because
// deletion zeroes its target.
uint32_t handle_target(uint32_t handle) {
    ObjectManager& m = om();
    std::lock_guard<token::RuntimeMutex> lock(m.mutex);
    auto it = m.handles.find(handle);
    return it == m.handles.end() ? 0 : it->second;
}

// ---- Handle exports ----
namespace {

void put_u32(uint32_t address, uint32_t value) { std::memcpy(zr4_mem + address, &value, 4); }

// Argument 0 is the handle, 1 the required type VA and 2 the guest address for the object. 0 is
// stored there on failure. On success the caller owns one pointer reference and must drop it.
uint64_t ob_reference_object_by_handle(GuestContext&, const KArgs& a) {
    const uint32_t out = a.arg(2);
    uint32_t object = 0;
    const uint32_t status = reference_by_handle(a.arg(0), a.arg(1), &object, nullptr);
    put_u32(out, status == 0 ? object : 0);
    return status;
}

uint64_t nt_close(GuestContext&, const KArgs& a) { return close_handle(a.arg(0)); }

// The reference taken by the lookup keeps the object alive while the new handle is made; it is
// then dropped, since the new handle holds its own. Bit 0 of options closes the source, but only
// after the duplicate succeeds.
uint64_t nt_duplicate_object(GuestContext&, const KArgs& a) {
    const uint32_t source = a.arg(0), target_out = a.arg(1), options = a.arg(2);
    uint32_t object = 0;
    const uint32_t status = reference_by_handle(source, 0, &object, nullptr);
    if (status != 0) return status;
    uint32_t handle;
    {
        ObjectManager& m = om();
        std::lock_guard<token::RuntimeMutex> lock(m.mutex);
        handle = new_handle_locked(m, object);
    }
    ob_dereference(object);
    if (handle == 0) return kStatusNoResources;
    put_u32(target_out, handle);
    if ((options & 1) != 0) close_handle(source);
    return 0;
}

// The 4-byte tag goes at offset 24, and only when the object is at least 28 bytes long.
void write_pool_tag(uint8_t* host, uint32_t size, const char tag[4]) {
    if (size >= 28) std::memcpy(host + 24, tag, 4);
}
void init_event_object_type(uint8_t* host, uint32_t, uint32_t size) { write_pool_tag(host, size, "Even"); }
void init_thread_object_type(uint8_t* host, uint32_t, uint32_t size) { write_pool_tag(host, size, "Thre"); }

// Runs during static initialisation, so these handlers and data exports are registered before any
// import slot is resolved.
const bool g_exports_bound = [] {
    register_handler("ObReferenceObjectByHandle", &ob_reference_object_by_handle);
    register_handler("NtClose", &nt_close);
    register_handler("NtDuplicateObject", &nt_duplicate_object);
    register_kdata("ExEventObjectType", 0, &init_event_object_type);
    register_kdata("PsThreadObjectType", 0, &init_thread_object_type);
    return true;
}();

}  // namespace
}  // namespace zr4rt::kernel
