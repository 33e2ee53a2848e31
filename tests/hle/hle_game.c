/* Functions that the profile replaces, hooks or traces: their callers print what came back and whether
   the stack is where it was, so a wrong number of popped argument bytes shows. */
#include "e2e_print.h"

typedef struct {
  const char *text;
  int32_t length;
} name_record;

typedef struct {
  uint32_t reserved0[4];
  uint32_t status1, reserved1, marker1, detail1;
  uint32_t reserved2[4];
  uint32_t status2, reserved3, marker2, detail2;
} stream_packets;

/* Natively these answer numbers the handlers never give (noipa: callers must not assume the bodies). */
__attribute__((noipa, used)) int has_content(uint32_t kind) { return 0x55 + (int)kind; }
__attribute__((noipa, used)) int xact_in_flight(void) { return 0x66; }
__attribute__((noipa, used, stdcall)) uint32_t xinput_get_state(uint32_t handle, uint32_t *state) {
  state[0] = handle;
  return 0x77;
}
__attribute__((noipa, used)) int play_movie(void) { return 7; }
__attribute__((noipa, used)) int traced_sum(int a, const char *name) { return a + name[0]; }

/* A stdcall call made by hand: true when the callee popped exactly its 8 argument bytes. */
static int stdcall_pops_its_arguments(void) {
  uint32_t state[6] = {0};
  uint32_t before, after;
  __asm__ volatile("movl %%esp, %[before]\n\tpushl %[state]\n\tpushl $0x7E5A0001\n\tcall xinput_get_state\n\t"
                   "movl %%esp, %[after]"
                   : [before] "=&r"(before), [after] "=&r"(after)
                   : [state] "r"(state)
                   : "eax", "ecx", "edx", "memory", "cc");
  return before == after;
}

/* The kind on the stack and the name record in ESI; the caller removes the argument. */
static int ask(uint32_t kind, const name_record *record) {
  int result;
  __asm__ volatile("pushl %[kind]\n\tcall has_content\n\taddl $4, %%esp"
                   : "=a"(result), "+S"(record)
                   : [kind] "r"(kind)
                   : "ecx", "edx", "memory", "cc");
  return result;
}

/* The stream object in ECX. */
static int in_flight(stream_packets *s) {
  int result;
  __asm__ volatile("call xact_in_flight" : "=a"(result), "+c"(s) : : "edx", "memory", "cc");
  return result;
}

static void show(const char *what, int32_t value) {
  e2e_line l = {{0}, 0};
  e2e_add(&l, what);
  e2e_dec(&l, value);
  e2e_print(&l);
}

void guest_entry(void) {
  name_record allowed = {"QXMutators.Fast", 16}, refused = {"Other.Slow", 11};
  show("hle: mutator allowed ", ask(2, &allowed));
  show("hle: mutator refused ", ask(2, &refused));
  show("hle: map ", ask(1, &refused));

  stream_packets s = {{0}, 0, 0, 0xAAAA, 0x103, {0}, 0, 0, 0xDEAD, 0};
  show("hle: stream in flight ", in_flight(&s));
  show("hle: stream status high ", (int32_t)(s.status1 >> 16));
  s.marker1 = 0xDEAD;
  show("hle: stream idle ", in_flight(&s));

  uint32_t state[6] = {0x1234};
  show("hle: pad state ", (int32_t)xinput_get_state(0x7E5A0000, state));
  show("hle: pad state untouched ", state[0] == 0x1234);
  show("hle: movie ", play_movie());
  show("hle: traced ", traced_sum(2, "abc"));
  show("hle: stack balanced ", stdcall_pops_its_arguments());
}
