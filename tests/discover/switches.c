/* Switches as gcc compiles them for the guest processor: jmp *table(,%eax,4) after cmp/ja. The
   cases call out so that gcc keeps a jump table instead of a table of values. */
__attribute__((noinline)) int act(int v) { return v * 7 + 1; }
__attribute__((noinline)) int other(int v) { return v ^ 0x55; }

int dispatch(unsigned op, int a) {
    switch (op) {
    case 0: return act(a);
    case 1: return act(a + 1) * 3;
    case 2: return other(a) - 4;
    case 3: return act(other(a));
    case 4: return other(a * 5);
    case 5: return act(a) + other(a);
    case 6: return act(a - 9) << 2;
    case 7: return other(a) | 0x100;
    case 8: return act(a) & 0xFF0;
    case 9: return other(a + 77);
    case 10: return act(a * a);
    case 11: return other(a) * other(a + 1);
    default: return -1;
    }
}
int dispatch_end(void) { return 0; }

/* A case range that does not start at 0: gcc subtracts the base first. */
int offset_switch(int code, int a) {
    switch (code) {
    case 100: return act(a);
    case 101: return other(a);
    case 102: return act(a + 2);
    case 103: return other(a + 3);
    case 104: return act(a + 4);
    case 105: return other(a + 5);
    case 106: return act(a - 6);
    default: return 0;
    }
}
int offset_switch_end(void) { return 1; }

/* A table of functions in read-only data, as a game's function tables are. */
int (*const function_table[])(int) = {act, other};
