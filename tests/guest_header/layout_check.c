/* Every offset, size and alignment that libzr4rt relies on, checked by the compiler that builds the
   game library. Compiling this file is the test. */
#include <stddef.h>
#include <zr4rt/guest.h>

/* Size 416 and alignment 16 are checked again from C++ in include_from_cxx.cpp, so the C game
   library and the C++ runtime must agree on the same layout. */
_Static_assert(sizeof(GuestContext) == 416, "GuestContext size");
_Static_assert(_Alignof(GuestContext) == 16, "GuestContext alignment");
/* Eight 4-byte registers fill bytes 0 to 31, and the register indices checked below index this
   array. */
_Static_assert(offsetof(GuestContext, r) == 0 && sizeof(((GuestContext *)0)->r) == 32, "r[8] at 0");
/* The flags are one byte each at 32 through 38, and eflags starts at 40, so byte 39 is not named
   by any check here. */
_Static_assert(offsetof(GuestContext, cf) == 32, "cf");
_Static_assert(offsetof(GuestContext, pf) == 33, "pf");
_Static_assert(offsetof(GuestContext, af) == 34, "af");
_Static_assert(offsetof(GuestContext, zf) == 35, "zf");
_Static_assert(offsetof(GuestContext, sf) == 36, "sf");
_Static_assert(offsetof(GuestContext, of) == 37, "of");
_Static_assert(offsetof(GuestContext, df) == 38, "df");
_Static_assert(offsetof(GuestContext, eflags) == 40, "eflags");
/* The st area runs from 48 to 175, and x87_top follows it directly at 176. */
_Static_assert(offsetof(GuestContext, st) == 48 && sizeof(((GuestContext *)0)->st) == 128, "st");
_Static_assert(offsetof(GuestContext, x87_top) == 176, "x87_top");
/* fcw, fsw and x87_valid are each two bytes, packed at 180, 182 and 184. */
_Static_assert(offsetof(GuestContext, fcw) == 180 && sizeof(((GuestContext *)0)->fcw) == 2, "fcw");
_Static_assert(offsetof(GuestContext, fsw) == 182 && sizeof(((GuestContext *)0)->fsw) == 2, "fsw");
_Static_assert(offsetof(GuestContext, x87_valid) == 184 && sizeof(((GuestContext *)0)->x87_valid) == 2,
               "x87_valid");
/* 128 bytes of 16-byte zr4_xmm registers give eight XMM registers, from 192 to 319. */
_Static_assert(offsetof(GuestContext, xmm) == 192 && sizeof(((GuestContext *)0)->xmm) == 128, "xmm");
_Static_assert(sizeof(zr4_xmm) == 16, "one XMM register");
_Static_assert(offsetof(GuestContext, mxcsr) == 320, "mxcsr");
/* fs_base, eip and preempt are consecutive 4-byte fields at 392, 396 and 400, and the total size
   of 416 keeps the 16-byte alignment. */
_Static_assert(offsetof(GuestContext, fs_base) == 392, "fs_base");
_Static_assert(offsetof(GuestContext, eip) == 396, "eip");
_Static_assert(offsetof(GuestContext, preempt) == 400, "preempt");

/* A row is 16 bytes: the 32-bit address at 0 and the 8-byte host function pointer at 8. */
_Static_assert(sizeof(ZR4FuncEntry) == 16, "function table row");
_Static_assert(offsetof(ZR4FuncEntry, address) == 0 && offsetof(ZR4FuncEntry, fn) == 8, "row fields");

/* The host jmp_buf is 200 bytes, so frame_key sits directly after jb at 200, continuation at 204,
   and the 8-byte saved_frame at 208. */
_Static_assert(sizeof(jmp_buf) == 200, "host jump buffer");
_Static_assert(offsetof(ZR4Landing, jb) == 0, "jb");
_Static_assert(offsetof(ZR4Landing, frame_key) == 200, "frame_key");
_Static_assert(offsetof(ZR4Landing, continuation) == 204, "continuation");
_Static_assert(offsetof(ZR4Landing, saved_frame) == 208 && sizeof(((ZR4Landing *)0)->saved_frame) == 8,
               "saved_frame");

_Static_assert(ZR4RT_ABI_VERSION == 6, "ABI version");
_Static_assert(EAX == 0 && ECX == 1 && EDX == 2 && EBX == 3 && ESP == 4 && EBP == 5 && ESI == 6 && EDI == 7,
               "register indices");
_Static_assert(ZR4_X87_UNORDERED == 0x4500, "unordered condition word");

/* preempt is written by a signal handler on the running thread: it must be volatile so that every test
   of it in generated code reloads it. */
_Static_assert(_Generic(&((GuestContext *)0)->preempt, volatile uint32_t *: 1, default: 0), "preempt volatile");

/* The asserts emit nothing, so this object gives the compiled file an external definition. */
int zr4_layout_checked;
