// The object manager through its exports and host operations: handles, counts mirrored into the guest
// header, names, slot reuse and deletion.
#include <gtest/gtest.h>

#include <set>

#include "zr4test/kernel_world.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/objects.hpp"

using namespace kworld;
namespace k = zr4rt::kernel;

namespace {

// Fixture shared by the object manager tests: each test brings the runtime up, calls exports
// through a host-side guest context, and uses a 16-byte guest scratch block `out` (slots at `out`,
// `out + 4` and `out + 8`) to receive the handles that the create and duplicate exports write.
struct Objects : ::testing::Test {
    void SetUp() override { init_runtime(); }
    HostCaller host;
    uint32_t out = galloc(16);

    // Arguments are the handle's address, the attributes, the event type and the initial state.
    // The status is masked to its low 30 bits, so a status whose only set bits are the top two
    // also passes; for example 0x40000000 & 0x3FFFFFFF is 0.
    uint32_t new_event(uint32_t attributes = 0, uint32_t type = 0, uint32_t initial = 0) {
        EXPECT_EQ(host.call("NtCreateEvent", {out, attributes, type, initial}) & 0x3FFFFFFFu, 0u);
        return M32(out);
    }
    // Maps a handle to the object body address; it gives 0 for a handle that has been closed (see
    // the duplicate test).
    uint32_t object_of(uint32_t handle) { return k::handle_target(handle); }
};

TEST_F(Objects, HandlesAreMultiplesOfFourAndTheSmallestClosedOneComesBackFirst) {
    const uint32_t a = new_event(), b = new_event(), c = new_event();
    for (uint32_t h : {a, b, c}) {
        EXPECT_EQ(h % 4, 0u);
        EXPECT_NE(h, 0u);
    }
    EXPECT_EQ(std::set<uint32_t>({a, b, c}).size(), 3u);
    const uint32_t high = std::max({a, b, c}), low = std::min({a, b, c});
    // High is closed before low, so the test shows that reuse follows value order, not the order
    // of closing.
    EXPECT_EQ(host.call("NtClose", {high}), 0u);
    EXPECT_EQ(host.call("NtClose", {low}), 0u);
    EXPECT_EQ(new_event(), low);
    EXPECT_EQ(new_event(), high);
    EXPECT_EQ(host.call("NtClose", {low}), 0u);
    EXPECT_EQ(host.call("NtClose", {low}), kInvalidHandle);
    // The pseudo-handle 0xFFFFFFFE is accepted by NtClose with success, and nothing is closed.
    EXPECT_EQ(host.call("NtClose", {0xFFFFFFFEu}), 0u);
}

TEST_F(Objects, HeaderMirrorsTheCountsAndTheLastCloseDeletesAndFreesTheSlot) {
    const uint32_t handle = new_event(object_attributes("MirrorEvent"));
    const uint32_t body = object_of(handle);
    // The 16-byte object header sits just before the body, so `body - 16` is used in every test to
    // read the counts.
    const uint32_t header = body - 16;
    EXPECT_EQ(M32(header + 0), 1u);  // PointerCount
    EXPECT_EQ(M32(header + 4), 1u);  // HandleCount
    EXPECT_EQ(M32(header + 8), k::object_type_va(k::kObEvent));
    EXPECT_NE(M32(header + 8), 0u);
    k::ob_reference(body);
    EXPECT_EQ(M32(header + 0), 2u);
    k::ob_dereference(body);
    EXPECT_EQ(M32(header + 0), 1u);
    // The body shows the dispatcher header of a notification event.
    EXPECT_EQ(M8(body + 0), 0u);
    EXPECT_EQ(M8(body + 2), 4u);
    // A list head at body+8 that points to itself at both offsets is an empty circular list.
    EXPECT_EQ(M32(body + 8), body + 8);
    EXPECT_EQ(M32(body + 12), body + 8);

    EXPECT_EQ(host.call("NtClose", {handle}), 0u);
    EXPECT_FALSE(k::object_record(body, nullptr));
    // 64 bytes are the 16-byte header plus a 48-byte body. Deletion must zero the whole slot.
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(M8(header + i), 0u) << i;
    uint32_t found = 0;
    // The name leaves the lookup together with the object, so even a matching lowercase lookup
    // fails.
    EXPECT_EQ(k::reference_by_name("mirrorevent", 0, &found), 0xC0000034u);
    // The freed slot is the next one handed out.
    const uint32_t again = new_event();
    EXPECT_EQ(object_of(again), body);
    host.call("NtClose", {again});
}

TEST_F(Objects, NamesAreCaseInsensitiveAndUniqueAcrossTypes) {
    const uint32_t attributes = object_attributes("Shared\\Name");
    EXPECT_EQ(host.call("NtCreateEvent", {out, attributes, 1, 0}), 0u);
    const uint32_t first = M32(out);
    const uint32_t upper = object_attributes("SHARED\\NAME");
    // The same name in a different case opens the existing object. The call returns 0x40000000 and
    // a new handle, not an error.
    EXPECT_EQ(host.call("NtCreateEvent", {out + 4, upper, 0, 1}), 0x40000000u);
    const uint32_t second = M32(out + 4);
    EXPECT_NE(first, second);
    EXPECT_EQ(object_of(first), object_of(second));
    // The existing object was not initialised again: still a synchronization event, not signalled.
    EXPECT_EQ(M8(object_of(first)), 1u);
    EXPECT_EQ(M32(object_of(first) + 4), 0u);
    // The sentinel value shows that a failing create leaves the output slot untouched.
    M32(out + 8) = 0xDEADBEEF;
    EXPECT_EQ(host.call("NtCreateSemaphore", {out + 8, attributes, 0, 1}), kTypeMismatch);
    EXPECT_EQ(M32(out + 8), 0xDEADBEEFu);
    ASSERT_TRUE(k::object_record(object_of(first), nullptr));
    k::ObjectRecord record;
    k::object_record(object_of(first), &record);
    EXPECT_EQ(record.handle_count, 2);
    // Names are stored lowercased, which is how the case-insensitive match is made.
    EXPECT_EQ(record.name, "shared\\name");
    host.call("NtClose", {first});
    host.call("NtClose", {second});
}

TEST_F(Objects, ReferenceByHandleChecksTheTypeAndAlwaysWritesTheResult) {
    ASSERT_EQ(host.call("NtCreateSemaphore", {out, 0, 0, 3}), 0u);
    const uint32_t semaphore = M32(out);
    const uint32_t result = galloc(4);
    M32(result) = 0x12345678;
    EXPECT_EQ(host.call("ObReferenceObjectByHandle", {semaphore, k::object_type_va(k::kObEvent), result}),
              kTypeMismatch);
    // On a type mismatch the result is zeroed and no reference is taken, so the pointer count
    // stays at 1.
    EXPECT_EQ(M32(result), 0u);
    EXPECT_EQ(M32(object_of(semaphore) - 16), 1u);
    EXPECT_EQ(host.call("ObReferenceObjectByHandle", {semaphore, k::object_type_va(k::kObSemaphore), result}), 0u);
    EXPECT_EQ(M32(result), object_of(semaphore));
    EXPECT_EQ(M32(object_of(semaphore) - 16), 2u);
    // Drops the reference that the successful call added, so the close below can delete the
    // semaphore.
    k::ob_dereference(M32(result));
    EXPECT_EQ(host.call("ObReferenceObjectByHandle", {0x7FFFFFF0u, 0, result}), kInvalidHandle);
    // The pseudo-handle of the calling thread needs a guest thread.
    EXPECT_EQ(host.call("ObReferenceObjectByHandle", {0xFFFFFFFEu, 0, result}), kInvalidHandle);
    host.call("NtClose", {semaphore});
}

TEST_F(Objects, DuplicateWithCloseSourceKeepsTheHandleCount) {
    const uint32_t handle = new_event();
    const uint32_t body = object_of(handle);
    EXPECT_EQ(host.call("NtDuplicateObject", {handle, out + 4, 0}), 0u);
    const uint32_t copy = M32(out + 4);
    EXPECT_EQ(object_of(copy), body);
    EXPECT_EQ(M32(body - 16 + 4), 2u);
    // The last argument 1 closes the source handle. The handle count stays at 2 because one handle
    // moved and none was added.
    EXPECT_EQ(host.call("NtDuplicateObject", {copy, out + 8, 1}), 0u);
    const uint32_t moved = M32(out + 8);
    EXPECT_EQ(object_of(copy), 0u);
    EXPECT_EQ(object_of(moved), body);
    EXPECT_EQ(M32(body - 16 + 4), 2u);
    // The pointer count tracks the two handles. No extra pointer reference was taken by
    // duplication.
    EXPECT_EQ(M32(body - 16 + 0), 2u);
    EXPECT_EQ(host.call("NtDuplicateObject", {copy, out + 8, 0}), kInvalidHandle);
    host.call("NtClose", {handle});
    host.call("NtClose", {moved});
    EXPECT_FALSE(k::object_record(body, nullptr));
}

TEST_F(Objects, SurplusDereferenceLeavesAHandleThatNamesNothing) {
    const uint32_t handle = new_event();
    const uint32_t body = object_of(handle);
    k::ob_dereference(body);  // the guest drops a reference it never took: the object goes
    EXPECT_FALSE(k::object_record(body, nullptr));
    // The next object takes the freed slot; the stale handle must not reach it.
    const uint32_t next = new_event();
    ASSERT_EQ(object_of(next), body);
    uint32_t object = 0;
    // The stale table entry still exists, but it must not resolve to the object that now occupies
    // the reused slot.
    EXPECT_EQ(k::reference_by_handle(handle, 0, &object, nullptr), kInvalidHandle);
    EXPECT_EQ(host.call("NtDuplicateObject", {handle, out, 0}), kInvalidHandle);
    // Closing the stale handle succeeds once and removes its entry, so the second close fails.
    EXPECT_EQ(host.call("NtClose", {handle}), 0u);
    EXPECT_EQ(host.call("NtClose", {handle}), kInvalidHandle);
    EXPECT_EQ(host.call("NtSetEvent", {next, 0}), 0u);
    EXPECT_EQ(M32(body - 16 + 4), 1u);  // the new event's own handle, untouched
    host.call("NtClose", {next});
    EXPECT_FALSE(k::object_record(body, nullptr));
}

// Holds the body passed to the last call of the delete procedure; 0 means it has not run.
uint32_t g_deleted = 0;
void note_delete(uint32_t body) { g_deleted = body; }

TEST_F(Objects, DeleteProcedureRunsWithTheBodyOfTheLastReference) {
    k::set_delete_procedure(k::kObSymbolicLink, &note_delete);
    const uint32_t body = k::create_object(k::kObSymbolicLink, 48, "", nullptr);
    ASSERT_NE(body, 0u);
    EXPECT_EQ(M32(body - 16 + 8), 0u);  // no OBJECT_TYPE for symbolic links
    const uint32_t handle = k::create_handle(body);
    ASSERT_NE(handle, 0u);
    k::ob_reference(body);
    // The extra reference keeps the object alive past the close of its only handle, so the
    // procedure must not run yet.
    host.call("NtClose", {handle});
    EXPECT_EQ(g_deleted, 0u);
    k::ob_dereference(body);
    EXPECT_EQ(g_deleted, body);
    // Unregisters the procedure so later tests in this process do not write to g_deleted.
    k::set_delete_procedure(k::kObSymbolicLink, nullptr);
}

// 48 bytes is the largest body that fits the slot. One byte more makes the runtime exit with code
// 74 and the message shown; EXPECT_EXIT runs that call in a child process.
TEST(ObjectsDeath, BodyOfFortyNineBytesStopsTheRun) {
    init_runtime();
    EXPECT_NE(zr4rt::kernel::create_object(zr4rt::kernel::kObEvent, 48, "", nullptr), 0u);
    EXPECT_EXIT(zr4rt::kernel::create_object(zr4rt::kernel::kObEvent, 49, "", nullptr), ::testing::ExitedWithCode(74),
                "kernel object body larger than its slot");
}

}  // namespace
