/* Structured exception handling as the console compiler lays it out: every guarded function is in
   seh_frames.S (scope table pushed before a call of the prolog routine, one frame handler that walks the
   scope table), and C++ try/catch, with its try/catch records, in cxx_frames.S. This side runs each case
   and prints what it returned; the last case raises an exception nobody takes. */
#include "e2e_print.h"

int try_caught(void);
int try_nested(void);
int try_continue(void);
int try_finally(void);
int try_in_finally(void);
int lay_split_finally(void);
int lay_stale_finally(void);
int lay_body_before_finally(void);
void try_unhandled(void);
int try_fp_control(void);
uint32_t fp_seen_control(void);
uint32_t chain_head(void);
int cxx_caught(void);
int cxx_try_in_catch(void);
int cxx_catch_throws_outward(void);
int cxx_rethrow_runs_into_body(void);
int lay_cxx_cont_outside(void);

static void say(const char *what, uint32_t value) {
  e2e_line l = {{0}, 0};
  e2e_add(&l, "seh: ");
  e2e_add(&l, what);
  e2e_add(&l, " ");
  e2e_hex(&l, value);
  e2e_print(&l);
}

void guest_entry(void) {
  say("caught", (uint32_t)try_caught());
  say("nested", (uint32_t)try_nested());
  say("continued", (uint32_t)try_continue());
  say("finally", (uint32_t)try_finally());
  say("caught again", (uint32_t)try_caught());
  say("try in finally", (uint32_t)try_in_finally());
  say("finally split around the body", (uint32_t)lay_split_finally());
  say("finally run before an alloca", (uint32_t)lay_stale_finally());
  say("finally body placed before it", (uint32_t)lay_body_before_finally());
  say("fp control", (uint32_t)try_fp_control());
  say("fp control word", fp_seen_control());
  say("cxx caught", (uint32_t)cxx_caught());
  say("cxx try in catch", (uint32_t)cxx_try_in_catch());
  say("cxx catch throws outward", (uint32_t)cxx_catch_throws_outward());
  say("cxx rethrow runs into body", (uint32_t)cxx_rethrow_runs_into_body());
  say("cxx continuation placed apart", (uint32_t)lay_cxx_cont_outside());
  say("chain head", chain_head());
  zr4_debug_print("seh: an unhandled raise next");
  try_unhandled();
  zr4_debug_print("seh: survived the unhandled raise");
}
