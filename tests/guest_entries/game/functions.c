/* The game library's tables. */
#include "zr4rt/guest.h"

void f_00011000(GuestContext *ctx);
void f_00011100(GuestContext *ctx);
void f_00011200(GuestContext *ctx);
void f_00011300(GuestContext *ctx);
void f_00012000(GuestContext *ctx);
void f_00012050(GuestContext *ctx);
void f_00012100(GuestContext *ctx);
void f_00012200(GuestContext *ctx);
void f_00012300(GuestContext *ctx);

/* Pairs each guest address with the C function that runs it, in ascending address order; the
   continuation 0x00012050 has a row too, so a jump to it by address finds code. */
const ZR4FuncEntry zr4_func_table[] = {
    {0x00011000u, f_00011000}, {0x00011100u, f_00011100}, {0x00011200u, f_00011200}, {0x00011300u, f_00011300},
    {0x00012000u, f_00012000}, {0x00012050u, f_00012050}, {0x00012100u, f_00012100},
    {0x00012200u, f_00012200}, {0x00012300u, f_00012300},
};
/* Derived from the array's size (9 rows here), so adding or removing a row needs no edit. */
const uint32_t zr4_func_count = sizeof zr4_func_table / sizeof zr4_func_table[0];
const uint32_t zr4_game_abi_version = ZR4RT_ABI_VERSION;
/* 0x00012060 is a continuation the recompiler listed but whose code it never lifted. */
const uint32_t zr4_eh_continuations[] = {0x00012050u, 0x00012060u};
/* Written by hand; it has to equal the number of addresses in the array above. */
const uint32_t zr4_eh_continuation_count = 2;
