#!/usr/bin/env python3
"""Writes the C source of the synthetic game and rewrites gcc's assembly so that switch tables live
among the code, as the console's compiler lays them out.

    synthgen.py generate --seed N --functions N --parts N --out DIR
        DIR/synth.h, DIR/synth_part_<k>.c (k = 0 .. parts-1), DIR/synth_main.c (guest_entry, guest
        only) and DIR/synth_oracle.c (a host main that prints every test's result as TSV).
    synthgen.py interleave IN.s OUT.S
        Moves every jump table that gcc put in .rodata to the end of its function in .text, under an
        object symbol <function>.jumptable.<k>, and pads between functions with int3.

Everything depends only on the arguments: the random choices come from a seeded splitmix64, never
from Python's own generator or hash order, so two runs give identical bytes.
"""
import argparse
import bisect
import hashlib
import os
import re
import sys

MASK64 = (1 << 64) - 1


class Rng:
    """splitmix64: small, and the same numbers on every Python version."""

    def __init__(self, seed):
        self.state = seed & MASK64

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def between(self, lo, hi):
        return lo + self.below(hi - lo + 1)

    def percent(self, p):
        return self.below(100) < p

    def pick(self, seq):
        return seq[self.below(len(seq))]

    def u32(self):
        # Constants never fall into the image (below 16 MiB): an immediate that equals a code address
        # would be a function candidate for discovery, which the ground truth does not list.
        v = self.next() & 0xFFFFFFFF
        return v if v >> 24 else v | 0x5A000000

    def u64(self):
        return (self.u32() << 32) | self.u32()

    def odd(self):
        return self.u32() | 1

    def data_word(self):
        # Constant data never looks like an address in the image (which lies below 16 MiB), so the
        # data sections hold no accidental code pointers.
        return 0x10000000 | (self.u32() & 0xEFFFFFFF)


def write_if_changed(path, text):
    """Writes through a temporary file in the same folder; an unchanged file keeps its time stamp."""
    try:
        with open(path, "r", encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(tmp, path)


# ---------------------------------------------------------------------------------------------
# The program model

CDECL, STDCALL, FASTCALL, REGPARM = "cdecl", "stdcall", "fastcall", "regparm"
CC_MACRO = {CDECL: "", STDCALL: "SYNTH_STDCALL ", FASTCALL: "SYNTH_FASTCALL ", REGPARM: "SYNTH_REGPARM "}

# How a node is reached from the function that references it.
BY_CALL, BY_TABLE, BY_CALLBACK, BY_LONE = "call", "table", "callback", "lone"


class Node:
    def __init__(self, index, name):
        self.index = index
        self.name = name
        self.cc = CDECL
        self.kind = "mix"          # mix | switch | wide | recursive
        self.reached_by = None     # BY_* for nodes referenced from an earlier one
        self.uses = []             # (kind, payload): call node, table id, callback (applier, node), lone id
        self.part = 0


class Table:
    def __init__(self, ident, owner, size):
        self.ident = ident
        self.owner = owner
        self.size = size
        self.members = []


class Program:
    def __init__(self, seed, count, parts):
        self.rng = Rng(seed)
        self.seed = seed
        self.count = count
        self.parts = parts
        self.nodes = []
        self.tables = []         # runs of function pointers in .data
        self.lones = []          # handler records: one function pointer between two plain words
        self.appliers = []       # names of the functions that call a callback they are given
        self.const_tables = []   # (name, part, values) read-only lookup tables
        self.entries = []        # (name, [root node indices])
        self.tests = []          # (entry name, a, b, d)
        self.twolevel = []       # (name, [(form, constant, rotation)], index bytes, default constant)


def build_model(seed, count, parts):
    prog = Program(seed, count, parts)
    rng = prog.rng
    per_part = (count + parts - 1) // parts
    for i in range(count):
        node = Node(i, "synth_f%04d" % i)
        node.part = min(i // per_part, parts - 1)
        roll = rng.below(100)
        if roll < 22:
            node.kind = "switch"
        elif roll < 30:
            node.kind = "wide"
        elif roll < 36:
            node.kind = "recursive"
        roll = rng.below(100)
        if node.kind != "wide":
            if roll < 12:
                node.cc = STDCALL
            elif roll < 20:
                node.cc = FASTCALL
            elif roll < 24:
                node.cc = REGPARM
        prog.nodes.append(node)

    prog.appliers = ["synth_apply_%d" % k for k in range(max(2, count // 60))]
    entry_count = min(16, max(4, count // 25))
    roots = max(entry_count, count // 16)

    # Every node after the roots is referenced by an earlier, non-wide node not far before it.
    def referrer(j):
        for _ in range(64):
            i = rng.between(max(0, j - 40), j - 1)
            if prog.nodes[i].kind != "wide":
                return i
        return None

    open_table = None
    for j in range(roots, count):
        node = prog.nodes[j]
        i = referrer(j)
        if i is None:
            continue  # the entries call it
        owner = prog.nodes[i]
        roll = rng.below(100)
        if node.kind == "wide" or roll < 56:
            node.reached_by = BY_CALL
            owner.uses.append(("call", j))
            continue
        node.cc = CDECL  # reached through a synth_fn pointer
        if node.kind == "recursive":
            node.kind = "mix"
        if roll < 80:
            node.reached_by = BY_TABLE
            if open_table is None or len(open_table.members) >= open_table.size:
                open_table = Table(len(prog.tables), i, rng.between(2, 8))
                prog.tables.append(open_table)
                owner.uses.append(("table", open_table.ident))
            open_table.members.append(j)
        elif roll < 95:
            node.reached_by = BY_CALLBACK
            owner.uses.append(("callback", (rng.pick(prog.appliers), j)))
        else:
            node.reached_by = BY_LONE
            lone = (len(prog.lones), j, 0xA5000000 | (rng.u32() & 0xFFFFFF), rng.between(1, 9))
            prog.lones.append(lone)
            owner.uses.append(("lone", lone[0]))
    # A table that ended up with one member is still a table for its dispatcher; give it a second
    # member so the pointers in .data form a run, as real tables do.
    for t in prog.tables:
        while len(t.members) < 2:
            t.members.append(t.members[0])

    # Extra calls: forward to plain callable nodes, and a few back edges (mutual recursion, bounded
    # by the depth argument every call decrements).
    callable_nodes = [n.index for n in prog.nodes if n.reached_by in (None, BY_CALL)]
    callable_bodies = [k for k in callable_nodes if prog.nodes[k].kind != "wide"]
    for node in prog.nodes:
        if node.kind == "wide":
            continue
        later = callable_nodes[bisect.bisect_right(callable_nodes, node.index):
                               bisect.bisect_right(callable_nodes, node.index + 60)]
        for _ in range(rng.below(3)):
            if later:
                node.uses.append(("call", rng.pick(later)))
        if node.index > 0 and rng.percent(6):
            back = callable_bodies[:bisect.bisect_left(callable_bodies, node.index)]
            if back:
                node.uses.append(("back", rng.pick(back)))

    # Entries: each calls its share of the roots and of the unreferenced nodes.
    unreferenced = [n.index for n in prog.nodes if n.index < roots or n.reached_by is None]
    for e in range(entry_count):
        mine = [k for pos, k in enumerate(unreferenced) if pos % entry_count == e]
        prog.entries.append(("synth_entry_%02d" % e, mine))

    corner = [0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]
    for name, _ in prog.entries:
        for t in range(2):
            a = rng.pick(corner) if rng.percent(25) else rng.u32()
            b = rng.pick(corner) if rng.percent(25) else rng.u32()
            prog.tests.append((name, a, b, rng.between(2, 4)))

    for k in range(max(2, count // 40)):
        values = [rng.data_word() for _ in range(rng.between(8, 32))]
        prog.const_tables.append(("synth_k%d" % k, k % parts, values))

    # Switches in the console compiler's two-level form (a byte table maps the value to a case, a
    # jump table maps the case to its code), written in assembly since gcc never emits it.
    for k in range(max(2, count // 100)):
        cases = [(rng.below(3), rng.u32(), rng.between(1, 31)) for _ in range(rng.between(3, 8))]
        index = list(range(len(cases))) + [rng.below(len(cases)) for _ in range(rng.between(5, 32))]
        prog.twolevel.append(("synth_t%d" % k, cases, index, rng.u32()))
    return prog


# ---------------------------------------------------------------------------------------------
# C text

def u(v):
    return "0x%08xu" % (v & 0xFFFFFFFF)


def arith(rng):
    r = rng.between(1, 31)
    forms = [
        lambda: "x = x * %s + (y ^ %s);" % (u(rng.odd()), u(rng.u32())),
        lambda: "y = (y << %d) | (y >> %d);" % (r, 32 - r),
        lambda: "x ^= y >> %d;" % rng.between(1, 31),
        lambda: "y -= x & %s;" % u(rng.u32()),
        lambda: "x = (x + %s) ^ (y * %s);" % (u(rng.u32()), u(rng.odd())),
        lambda: "if ((int32_t)x < (int32_t)y) x = y - x; else y ^= x + %s;" % u(rng.u32()),
        lambda: "y = y / ((x & %s) | 1u);" % u(rng.u32()),
        lambda: "x = x %% ((y >> %d) | 1u) + y;" % rng.between(0, 24),
        lambda: "x = (uint32_t)((int32_t)x >> %d) ^ y;" % rng.between(1, 31),
        lambda: "x += (uint32_t)__builtin_popcount(y) * %s;" % u(rng.odd()),
        lambda: "y ^= __builtin_bswap32(x);",
        lambda: "x += y ? (uint32_t)__builtin_ctz(y) : 32u;",
        lambda: "y = x > y ? x - y : y - x + %s;" % u(rng.u32()),
    ]
    return rng.pick(forms)()


def wide_stmt(rng):
    forms = [
        lambda: "{ uint64_t w = (uint64_t)x * (uint64_t)(y | 1u) + 0x%016xull; w ^= w >> %d; "
                "x = (uint32_t)w + (uint32_t)(w >> 32); }" % (rng.u64(), rng.between(1, 63)),
        lambda: "{ uint64_t w = (((uint64_t)y << 32) | x) / ((uint64_t)(x & 0xffffu) + 1u); "
                "y ^= (uint32_t)(w >> %d); }" % rng.between(0, 31),
        lambda: "{ uint64_t w = ((uint64_t)x << %d) %% (((uint64_t)y << 3) | 5u); x += (uint32_t)w; }"
                % rng.between(1, 31),
        lambda: "{ int64_t s = (int64_t)(int32_t)x * %d; s /= (int64_t)(y %% 997u) + 2; "
                "x = (uint32_t)s ^ (uint32_t)((uint64_t)s >> 32); }" % rng.between(-0xFFFF, 0xFFFF),
        lambda: "{ int64_t s = (int64_t)(int32_t)y * 1048576; s %= (int64_t)(x & 0x3ffu) + 3; "
                "y += (uint32_t)s; }",
        lambda: "{ uint64_t w = ((uint64_t)x << 32) | y; unsigned n = (x & 31u) + 1u; "
                "w = (w << n) | (w >> (64u - n)); x = (uint32_t)(w >> 32); y ^= (uint32_t)w; }",
        lambda: "{ uint64_t w = ((uint64_t)y << 32) | x; w >>= y & 63u; x ^= (uint32_t)w; }",
    ]
    return rng.pick(forms)()


def loop_stmt(rng, const_tables):
    forms = [
        lambda: "for (uint32_t i = 0; i < (y & 15u) + 1u; ++i) { x = x * 33u + (i ^ y); "
                "y = (y >> 1) | (y << 31); }",
        lambda: "{ uint32_t n = y & 0xffffu; do { x = (x ^ (x >> 3)) * 5u + %s; n >>= 2; } while (n); }"
                % u(rng.u32()),
        lambda: "for (uint32_t n = x & 31u; n; --n) y = (y >> 1) ^ (x & n ? %s : n);" % u(rng.u32()),
        lambda: "{ uint32_t v[8]; for (uint32_t i = 0; i < 8u; ++i) v[i] = x + i * y; "
                "for (uint32_t i = 0; i < 8u; ++i) x ^= v[(i * 3u) & 7u] << i; }",
        lambda: "{ for (uint32_t i = 0; i < 16u; ++i) synth_scratch[i] = x ^ (i * y); "
                "for (uint32_t i = 0; i < 16u; ++i) y += synth_scratch[(i + x) & 15u] >> (i & 7u); }",
    ]
    if const_tables:
        name, _, values = rng.pick(const_tables)
        forms.append(lambda: "for (uint32_t i = 0; i < %du; i += %d) x += %s[(i + y) %% %du] ^ i;"
                     % (len(values), rng.between(1, 3), name, len(values)))
        forms.append(lambda: "x += %s[(x ^ y) %% %du];" % (name, len(values)))
    return rng.pick(forms)()


class BodyWriter:
    def __init__(self, prog, node):
        self.prog = prog
        self.node = node
        self.rng = prog.rng

    def call_expr(self, target, back=False):
        t = self.prog.nodes[target]
        rng = self.rng
        if t.kind == "wide":
            return "(uint32_t)%s((((uint64_t)x << 32) | y) ^ 0x%016xull, d + (x & 7u))" % (t.name, rng.u64())
        depth = "d - 2u" if back else "d - 1u"
        return "%s(x ^ %s, y + %s, %s)" % (t.name, u(rng.u32()), u(rng.u32()), depth)

    def use_stmt(self, use):
        kind, payload = use
        rng = self.rng
        if kind in ("call", "back"):
            guard = "d > 1u" if kind == "back" else "d"
            target = self.call_expr(payload, back=(kind == "back"))
            if self.prog.nodes[payload].kind == "wide":
                return "x ^= %s;" % target
            var = rng.pick(["x", "y"])
            op = rng.pick(["+=", "^=", "-="])
            return "if (%s) %s %s %s;" % (guard, var, op, target)
        if kind == "table":
            t = self.prog.tables[payload]
            return "if (d) x += synth_table_%d[(x + y) %% %du](y, x, d - 1u);" % (t.ident, len(t.members))
        if kind == "callback":
            applier, target = payload
            return "if (d) y += %s(%s, x, y, d - 1u);" % (applier, self.prog.nodes[target].name)
        if kind == "lone":
            return ("if (d) { const struct synth_handler *h = &synth_handler_%d; "
                    "x += h->callback(x, y ^ h->id, d - 1u) * h->weight; }" % payload)
        raise ValueError(kind)

    def switch_stmt(self, uses):
        rng = self.rng
        cases = rng.between(5, 24)
        base = rng.pick([0, 0, 0, rng.between(1, 40)])
        span = cases + rng.between(1, 5)
        sel = rng.pick(["x ^ (y >> %d)" % rng.between(1, 20), "x + y", "y * %s" % u(rng.odd()), "x >> %d" % rng.between(1, 12)])
        lines = ["switch ((%s) %% %du + %du) {" % (sel, span, base)]
        uses = list(uses)
        for c in range(cases):
            label = "case %du:" % (base + c)
            if uses and rng.percent(40):
                body = self.use_stmt(uses.pop())
            else:
                body = arith(rng)
            if c + 1 < cases and rng.percent(10):
                lines.append("%s %s __attribute__((fallthrough));" % (label, body))
            else:
                lines.append("%s %s break;" % (label, body))
        lines.append("default: x ^= %s; break;" % u(rng.u32()))
        lines.append("}")
        return lines, uses

    def body(self):
        rng = self.rng
        node = self.node
        out = ["(void)d;", "uint32_t x = a ^ %s, y = b + %s;" % (u(rng.u32()), u(rng.u32()))]
        uses = list(node.uses)
        tail = None
        if uses and uses[-1][0] == "call" and self.prog.nodes[uses[-1][1]].kind != "wide" \
                and self.prog.nodes[uses[-1][1]].cc == node.cc and rng.percent(30):
            tail = uses.pop()
        if node.kind == "recursive":
            mod = rng.between(6, 12)
            out = ["(void)d;", "uint32_t n = a %% %du;" % mod,
                   "if (n < 2u) return b * %s + n;" % u(rng.odd()),
                   "uint32_t x = %s(n - 1u, b ^ %s, d);" % (node.name, u(rng.u32())),
                   "uint32_t y = %s(n - 2u, b + x, d);" % node.name]
            out.append(arith(rng))
            if uses:
                out.append("if (n == %du) {" % (mod - 1))
                out.extend(self.use_stmt(x) for x in uses)
                out.append("}")
            return out + ["return x ^ y;"]
        steps = rng.between(2, 5)
        for s in range(steps):
            roll = rng.below(100)
            if roll < 40:
                out.append(arith(rng))
            elif roll < 65:
                out.append(loop_stmt(rng, [t for t in self.prog.const_tables if t[1] == node.part]))
            else:
                out.append(wide_stmt(rng))
            if uses and rng.percent(50):
                out.append(self.use_stmt(uses.pop(0)))
        if node.kind == "switch":
            lines, uses = self.switch_stmt(uses)
            out.extend(lines)
        out.extend(self.use_stmt(x) for x in uses)
        if tail:
            out.append("if (d) return %s(x, y, d - 1u);" % self.prog.nodes[tail[1]].name)
        out.append("return x ^ y;")
        return out


TWOLEVEL_CASES_ASM = [
    # b * K + a
    "\tmovl\t8(%%esp), %%eax\n\timull\t$0x%08x, %%eax, %%eax\n\taddl\t4(%%esp), %%eax\n\tret\n",
    # b ^ K
    "\tmovl\t8(%%esp), %%eax\n\txorl\t$0x%08x, %%eax\n\tret\n",
    # rotl(b, r) - a (K unused)
    "\tmovl\t8(%%esp), %%eax\n\troll\t$%d, %%eax\n\tsubl\t4(%%esp), %%eax\n\tret\n",
]


def twolevel_assembly(prog):
    out = ["/* Two-level switches of the synthetic game (generated): sel = a & 63; values above the\n"
           " * index table go to the default; a byte table picks the case, a jump table its code. */\n"
           "\t.text\n"]
    for name, cases, index, kdef in prog.twolevel:
        out.append("\t.globl\t%s\n\t.type\t%s, @function\n\t.balign 16, 0xcc\n%s:\n" % (name, name, name))
        out.append("\tmovl\t4(%%esp), %%edx\n\tandl\t$63, %%edx\n\tcmpl\t$%d, %%edx\n\tja\t.L%s_default\n"
                   "\tmovzbl\t%s.indextable.0(%%edx), %%ecx\n\tjmp\t*%s.jumptable.0(,%%ecx,4)\n"
                   % (len(index) - 1, name, name, name))
        for c, (form, k, r) in enumerate(cases):
            out.append(".L%s_case%d:\n" % (name, c))
            out.append(TWOLEVEL_CASES_ASM[form] % (r if form == 2 else k))
        out.append(".L%s_default:\n\tmovl\t4(%%esp), %%eax\n\taddl\t$0x%08x, %%eax\n\tret\n" % (name, kdef))
        out.append("\t.size\t%s, .-%s\n\t.balign 4, 0xcc\n" % (name, name))
        out.append("\t.type\t%s.jumptable.0, @object\n%s.jumptable.0:\n" % (name, name))
        out.extend("\t.long\t.L%s_case%d\n" % (name, c) for c in range(len(cases)))
        out.append("\t.size\t%s.jumptable.0, .-%s.jumptable.0\n" % (name, name))
        out.append("\t.type\t%s.indextable.0, @object\n%s.indextable.0:\n" % (name, name))
        out.append("\t.byte\t%s\n" % ", ".join(str(i) for i in index))
        out.append("\t.size\t%s.indextable.0, .-%s.indextable.0\n\t.byte 0xcc\n" % (name, name))
    out.append("\t.balign 16, 0xcc\n\t.section .note.GNU-stack,\"\",@progbits\n")
    return "".join(out)


def twolevel_c(prog):
    out = ["/* The two-level switches of synth_twolevel.S in C, for the host oracle (generated). */\n"
           "#include \"synth.h\"\n"]
    for name, cases, index, kdef in prog.twolevel:
        out.append("\nuint32_t %s(uint32_t a, uint32_t b, uint32_t d)\n{\n" % name)
        out.append("    static const unsigned char index[%d] = {%s};\n" % (len(index), ", ".join(str(i) for i in index)))
        out.append("    uint32_t sel = a & 63u;\n    (void)d;\n")
        out.append("    if (sel > %du) return a + %s;\n    switch (index[sel]) {\n" % (len(index) - 1, u(kdef)))
        for c, (form, k, r) in enumerate(cases):
            expr = ["b * %s + a" % u(k), "b ^ %s" % u(k), "((b << %d) | (b >> %d)) - a" % (r, 32 - r)][form]
            out.append("    case %d: return %s;\n" % (c, expr))
        out.append("    }\n    return 0;\n}\n")
    return "".join(out)



# ---------------------------------------------------------------------------------------------
# Floating-point functions (--float)
#
# Their results must not depend on how the processor evaluates: the guest computes on x87 (at the
# 53-bit precision its control word starts with) or with SSE for float, the host oracle with SSE2.
# So every value is either exact (small multiples of powers of two, whose sums and products fit in
# 24 bits) or the result of one rounded float operation stored to a volatile float (a float operation
# rounded to 53 bits and then to 24 gives the same as rounding to 24 once), or a double computation
# (53-bit precision rounds each double operation as SSE2 does). Results leave as integers: raw bits,
# truncations and counted branches.

FLOAT_HEADER = """
/* Floating-point functions: floats leave as raw bits so results compare exactly. */
static inline uint32_t synth_fbits(float f) {{ uint32_t u; __builtin_memcpy(&u, &f, 4); return u; }}
static inline float synth_ffrom(uint32_t u) {{ float f; __builtin_memcpy(&f, &u, 4); return f; }}
static inline uint32_t synth_dbits(double v) {{ uint64_t u; __builtin_memcpy(&u, &v, 8); return (uint32_t)u ^ (uint32_t)(u >> 32); }}
"""


def float_input(rng):
    """An exact float from an argument: at most 12 significant bits."""
    arg = rng.pick(["a", "b"])
    shift = rng.between(0, 20)
    scale = rng.pick(["0.125f", "0.25f", "0.5f", "1.0f", "2.0f"])
    return "(float)((int32_t)((%s >> %d) & 0xfffu) - 2048) * %s" % (arg, shift, scale)


def float_stmt(rng, helpers):
    k = lambda: u(rng.u32())
    small = lambda: rng.pick(["0.5f", "0.75f", "1.5f", "3.0f", "0.25f", "6.0f"])
    inexact = lambda: rng.pick(["0.1f", "3.3f", "7.0f", "0.7f", "1.1f", "9.5f"])
    forms = [
        # exact chains: any evaluation gives the same
        lambda: "vf = x * %s + (y - x) * %s; r ^= synth_fbits(vf);" % (small(), small()),
        lambda: "vf = (x + y) * 0.0625f - x * %s; r += synth_fbits(vf);" % small(),
        lambda: "vf = -x + __builtin_fabsf(y - x); r ^= synth_fbits(vf) >> %d;" % rng.between(0, 9),
        # one rounded float operation per statement
        lambda: "vf = x / (__builtin_fabsf(y) + %s); r += synth_fbits(vf);" % small(),
        lambda: "vf = x * %s; r ^= synth_fbits(vf) * %s;" % (inexact(), u(rng.odd())),
        lambda: "vf = y / %s; r -= synth_fbits(vf);" % inexact(),
        # double arithmetic
        lambda: "vd = (double)x / 3.0 + (double)y * 0.1; r ^= synth_dbits(vd);",
        lambda: "vd = ((double)x * %s + (double)(int32_t)a) / ((double)(b & 0xffu) + 1.5); r += synth_dbits(vd);"
                % rng.pick(["1.0e3", "0.3", "-2.5", "1.0e-2"]),
        lambda: "vd = (double)x * (double)y * 1.0e-3; vf = (float)vd; r ^= synth_fbits(vf);",
        # conversions
        lambda: "vf = x * %s; r += (uint32_t)(int32_t)vf;" % inexact(),
        lambda: "vd = (double)x * (double)y * 7.5; r += (uint32_t)(int64_t)vd ^ (uint32_t)((uint64_t)(int64_t)vd >> 32);",
        lambda: "vf = __builtin_fabsf(x) * %s; r ^= (uint32_t)vf;" % small(),
        # up to 2^31: the unsigned conversion beyond the signed range
        lambda: "vf = __builtin_fabsf(x) * 524288.0f; r += (uint32_t)vf;",
        # square roots, correctly rounded everywhere (the guest builds without errno)
        lambda: "vf = __builtin_sqrtf(__builtin_fabsf(x)); r ^= synth_fbits(vf);",
        lambda: "vd = __builtin_sqrt((double)__builtin_fabsf(y) + (double)(a & 0xffffu)); r += synth_dbits(vd);",
        lambda: "vf = (float)(int32_t)(a ^ %s); r += synth_fbits(vf);" % k(),
        lambda: "vd = (double)(a ^ %s); r ^= synth_dbits(vd);" % k(),
        lambda: "vd = (double)(int32_t)b / 7.0; r += (uint32_t)(int32_t)vd;",
        # comparisons and branches
        lambda: "if (x < y) r += %s; else if (x == y) r ^= %s; else r -= %s;" % (k(), k(), k()),
        lambda: "r += (x >= %s) ? %s : %s;" % (rng.pick(["0.0f", "-10.5f", "100.0f"]), k(), k()),
        lambda: "if ((double)x * 0.3 > (double)y) r = r * %s + 1u;" % u(rng.odd()),
        lambda: "{ float n = synth_ffrom(0x7fc00000u | (a & 0xffu)); vf = n; n = vf; "
                "r += (n == n) ? 1u : 2u; r += (n < x) ? 4u : 8u; r += !(n >= x) ? 16u : 32u; r += (n != x) ? 64u : 128u; }",
        # infinities and NaNs from a division by zero, and float denormals (one rounding to them)
        lambda: "{ vf = x - x; vf = y / vf; r ^= synth_fbits(vf); r += (vf > 1.0e30f) ? 1u : 2u; }",
        lambda: "vf = x * 1.0e-40f; r ^= synth_fbits(vf); vf = vf * 1.0e30f; r += synth_fbits(vf);",
        # element-wise loops over arrays (SSE packs them), every element exact
        lambda: "{ float v[8], w[8]; for (uint32_t i = 0; i < 8u; ++i) v[i] = (float)(int32_t)((a >> (i * 3u)) & 0x7fu) * 0.5f; "
                "for (uint32_t i = 0; i < 8u; ++i) w[i] = v[i] * y + x; "
                "for (uint32_t i = 0; i < 8u; ++i) r = r * 31u + synth_fbits(w[i]); }",
        # loops with accumulation
        lambda: "{ float s = 0.0f; for (uint32_t i = 0; i < (a & 15u) + 1u; ++i) s += (float)i * 0.5f + x; "
                "vf = s; r ^= synth_fbits(vf); }",
        lambda: "{ double s = 0.0; for (uint32_t i = 0; i < (b & 15u) + 1u; ++i) s += 1.0 / (double)(i + 1u + (a & 7u)); "
                "vd = s; r += synth_dbits(vd); }",
        lambda: "{ float m = x; for (uint32_t i = 0; i < (a & 7u) + 2u; ++i) { vf = m * 0.75f; vf = vf + y; m = vf; "
                "if (m > 1000.0f) { vf = m - 999.0f; m = vf; } } r ^= synth_fbits(m); }",
    ]
    if helpers:
        name, kind = rng.pick(helpers)
        if kind == "f":
            forms.append(lambda: "vf = %s(x, (double)y, a & 0xffu); r ^= synth_fbits(vf);" % name)
        else:
            forms.append(lambda: "vd = %s((double)x, y); r += synth_dbits(vd);" % name)
    return rng.pick(forms)()


def float_helper_body(rng, kind):
    if kind == "f":
        # exact: u, v hold at most 12 significant bits, k at most 8
        return "return u * %s - (float)v * 0.5f + (float)k;" % rng.pick(["0.5f", "2.0f", "0.25f"])
    return "return v / %s + (double)u * 0.01;" % rng.pick(["3.0", "7.0", "11.0", "0.3"])


def generate_floats(prog, count, parts):
    """Float helpers, float functions and their entry points; a generator of its own so the
    integer game stays the same with or without them."""
    rng = Rng(prog.seed ^ 0xF10A7F10)
    helpers = []
    for k in range(max(2, count // 8)):
        helpers.append(("synth_fph%02d" % k, "f" if k % 2 == 0 else "d"))
    functions = ["synth_fp%03d" % k for k in range(count)]
    h, bodies = [FLOAT_HEADER], [[] for _ in range(parts)]
    for k, (name, kind) in enumerate(helpers):
        proto = ("float %s(float u, double v, uint32_t k)" % name if kind == "f"
                 else "double %s(double v, float u)" % name)
        h.append("%s;\n" % proto)
        bodies[k % parts].append("\nSYNTH_FN %s\n{\n    %s\n}\n" % (proto, float_helper_body(rng, kind)))
    for k, name in enumerate(functions):
        h.append("uint32_t %s(uint32_t a, uint32_t b, uint32_t d);\n" % name)
        lines = ["(void)a; (void)b; (void)d;", "volatile float vf = 0.0f; volatile double vd = 0.0; (void)vf; (void)vd;",
                 "float x = %s, y = %s;" % (float_input(rng), float_input(rng)), "(void)x; (void)y;",
                 "uint32_t r = %s;" % u(rng.u32())]
        for _ in range(rng.between(3, 6)):
            lines.append(float_stmt(rng, helpers))
        # a call of an earlier float function with float-derived arguments
        if k > 0 and rng.percent(40):
            lines.append("if (d) r ^= %s(synth_fbits(x), r, d - 1u);" % functions[rng.below(k)])
        lines.append("return r;")
        bodies[k % parts].append("\nSYNTH_FN uint32_t %s(uint32_t a, uint32_t b, uint32_t d)\n{\n%s\n}\n"
                                 % (name, "\n".join("    " + x for x in lines)))
    entry_count = max(2, count // 6)
    for e in range(entry_count):
        name = "synth_fentry_%02d" % e
        h.append("uint32_t %s(uint32_t a, uint32_t b, uint32_t d);\n" % name)
        lines = ["uint32_t r = a;"]
        for k in range(e, count, entry_count):
            lines.append("r = r * %s + %s(a ^ r, b, d);" % (u(rng.odd()), functions[k]))
        lines.append("return r;")
        bodies[e % parts].append("\nSYNTH_FN uint32_t %s(uint32_t a, uint32_t b, uint32_t d)\n{\n%s\n}\n"
                                 % (name, "\n".join("    " + x for x in lines)))
        corner = [0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]
        for t in range(2):
            a = rng.pick(corner) if rng.percent(20) else rng.u32()
            b = rng.pick(corner) if rng.percent(20) else rng.u32()
            prog.tests.append((name, a, b, rng.between(1, 3)))
    return "".join(h), ["".join(b) for b in bodies]


def prototype(node):
    if node.kind == "wide":
        return "uint64_t %s(uint64_t v, uint32_t d)" % node.name
    return "uint32_t %s%s(uint32_t a, uint32_t b, uint32_t d)" % (CC_MACRO[node.cc], node.name)


def wide_body(rng):
    out = ["uint32_t x = (uint32_t)v ^ d, y = (uint32_t)(v >> 32);"]
    for _ in range(rng.between(2, 4)):
        out.append(wide_stmt(rng))
        if rng.percent(40):
            out.append(arith(rng))
    out.append("return ((uint64_t)y << 32 | x) * 0x%016xull + v;" % rng.u64())
    return out


HEADER = """\
/* The synthetic game: generated by synthgen.py (seed 0x{seed:x}, {count} functions). */
#ifndef SYNTH_H
#define SYNTH_H
#include <stdint.h>

/* The console's compiler uses all of these; the host oracle has one convention and ignores them. */
#if defined(__i386__)
#define SYNTH_STDCALL __attribute__((stdcall))
#define SYNTH_FASTCALL __attribute__((fastcall))
#define SYNTH_REGPARM __attribute__((regparm(3)))
#else
#define SYNTH_STDCALL
#define SYNTH_FASTCALL
#define SYNTH_REGPARM
#endif
/* Every generated function stays a function of its own: no inlining, cloning or folding. */
#define SYNTH_FN __attribute__((noipa))

typedef uint32_t (*synth_fn)(uint32_t a, uint32_t b, uint32_t d);
struct synth_handler {{
    uint32_t id;
    synth_fn callback;
    uint32_t weight;
}};

extern uint32_t synth_scratch[16];
"""


def generate(prog, out_dir, floats=0):
    rng = prog.rng
    files = {}
    float_header, float_parts = generate_floats(prog, floats, prog.parts) if floats else ("", [])
    h = [HEADER.format(seed=prog.seed, count=prog.count)]
    for node in prog.nodes:
        h.append("%s;\n" % prototype(node))
    for name in prog.appliers:
        h.append("uint32_t %s(synth_fn callback, uint32_t a, uint32_t b, uint32_t d);\n" % name)
    for t in prog.tables:
        h.append("extern synth_fn synth_table_%d[%d];\n" % (t.ident, len(t.members)))
    for lone in prog.lones:
        h.append("extern struct synth_handler synth_handler_%d;\n" % lone[0])
    for name, _, values in prog.const_tables:
        h.append("extern const uint32_t %s[%d];\n" % (name, len(values)))
    for name, _ in prog.entries:
        h.append("uint32_t %s(uint32_t a, uint32_t b, uint32_t d);\n" % name)
    for name, _, _, _ in prog.twolevel:
        h.append("uint32_t %s(uint32_t a, uint32_t b, uint32_t d);\n" % name)
    h.append(float_header)
    h.append("\n#endif\n")
    files["synth.h"] = "".join(h)

    parts = [["/* Part %d of the synthetic game (generated). */\n#include \"synth.h\"\n\n" % k]
             for k in range(prog.parts)]
    parts[0].append("uint32_t synth_scratch[16];\n\n")
    for name, part, values in prog.const_tables:
        rows = ",\n    ".join(", ".join(u(v) for v in values[i:i + 6]) for i in range(0, len(values), 6))
        parts[part].append("const uint32_t %s[%d] = {\n    %s};\n\n" % (name, len(values), rows))
    for t in prog.tables:
        owner_part = prog.nodes[t.owner].part
        names = ", ".join(prog.nodes[m].name for m in t.members)
        parts[owner_part].append("synth_fn synth_table_%d[%d] = {%s};\n" % (t.ident, len(t.members), names))
    for ident, member, word, weight in prog.lones:
        parts[prog.nodes[member].part].append(
            "struct synth_handler synth_handler_%d = {%s, %s, %du};\n" % (ident, u(word), prog.nodes[member].name, weight))
    for k, name in enumerate(prog.appliers):
        parts[k % prog.parts].append(
            "\nSYNTH_FN uint32_t %s(synth_fn callback, uint32_t a, uint32_t b, uint32_t d)\n{\n"
            "    uint32_t acc = %s;\n"
            "    for (uint32_t i = 0; i <= (a & 3u); ++i) acc = acc * %s + callback(a + i, b ^ acc, d);\n"
            "    return acc;\n}\n" % (name, u(rng.u32()), u(rng.odd())))
    for node in prog.nodes:
        lines = wide_body(rng) if node.kind == "wide" else BodyWriter(prog, node).body()
        parts[node.part].append("\nSYNTH_FN %s\n{\n%s\n}\n" % (prototype(node), "\n".join("    " + x for x in lines)))
    for e, (name, mine) in enumerate(prog.entries):
        lines = ["uint32_t x = a, y = b;"]
        for k in mine:
            lines.append("x = x * %s + %s;" % (u(rng.odd()), BodyWriter(prog, prog.nodes[k]).call_expr(k)))
            lines.append("y ^= x >> %d;" % rng.between(1, 31))
        for t, (tname, _, _, _) in enumerate(prog.twolevel):
            if t % len(prog.entries) == e:
                lines.append("y += %s(x, y, d);" % tname)
                lines.append("x ^= y >> %d;" % rng.between(1, 31))
        lines.append("return x ^ y;")
        parts[e % prog.parts].append("\nSYNTH_FN uint32_t %s(uint32_t a, uint32_t b, uint32_t d)\n{\n%s\n}\n"
                                     % (name, "\n".join("    " + x for x in lines)))
    for k, text in enumerate(float_parts):
        parts[k].append(text)
    for k in range(prog.parts):
        files["synth_part_%d.c" % k] = "".join(parts[k])

    main = ["/* guest_entry of the synthetic game (generated): runs every test entry point and prints\n"
            " * \"<entry> a=0x........ b=0x........ d=0x........ -> 0x........\" through the debug service. */\n"
            "#include \"zr4guest.h\"\n#include \"synth.h\"\n\n"
            "static char *synth_hex(char *p, uint32_t v)\n{\n"
            "    *p++ = '0';\n    *p++ = 'x';\n"
            "    for (int shift = 28; shift >= 0; shift -= 4) *p++ = \"0123456789abcdef\"[(v >> shift) & 15u];\n"
            "    return p;\n}\n\n"
            "static char *synth_text(char *p, const char *s)\n{\n    while (*s) *p++ = *s++;\n    return p;\n}\n\n"
            "__attribute__((noinline)) static void synth_report(const char *name, uint32_t a, uint32_t b, uint32_t d, uint32_t r)\n{\n"
            "    char line[128];\n    char *p = synth_text(line, name);\n"
            "    p = synth_hex(synth_text(p, \" a=\"), a);\n    p = synth_hex(synth_text(p, \" b=\"), b);\n"
            "    p = synth_hex(synth_text(p, \" d=\"), d);\n    p = synth_hex(synth_text(p, \" -> \"), r);\n"
            "    *p = 0;\n    zr4_debug_print(line);\n}\n\n"
            "void guest_entry(void)\n{\n"]
    oracle = ["/* Host oracle of the synthetic game (generated): the same C, run natively. */\n"
              "#include <stdio.h>\n#include \"synth.h\"\n\nint main(void)\n{\n"]
    for name, a, b, d in prog.tests:
        main.append("    synth_report(\"%s\", %s, %s, %du, %s(%s, %s, %du));\n" % (name, u(a), u(b), d, name, u(a), u(b), d))
        oracle.append("    printf(\"%s\\t%%u\\t%%u\\t%%u\\t%%u\\n\", %s, %s, %du, %s(%s, %s, %du));\n"
                      % (name, u(a), u(b), d, name, u(a), u(b), d))
    main.append("    zr4_debug_print(\"synth: done\");\n}\n")
    oracle.append("    return 0;\n}\n")
    files["synth_main.c"] = "".join(main)
    files["synth_twolevel.S"] = twolevel_assembly(prog)
    files["synth_twolevel_host.c"] = twolevel_c(prog)
    files["synth_oracle.c"] = "".join(oracle)

    os.makedirs(out_dir, exist_ok=True)
    for name, text in files.items():
        write_if_changed(os.path.join(out_dir, name), text)


# ---------------------------------------------------------------------------------------------
# Assembly rewriting

SECTION_SWITCH = re.compile(r"^\s*(\.text\b|\.data\b|\.bss\b|\.section\b|\.previous\b|\.pushsection\b|\.popsection\b)")
TABLE_LINE = re.compile(r"^\s*(\.align\s+\d+|\.p2align\s+\d+|\.L\w+:|\.long\s+\.L\w+)\s*$")


def packed(name):
    """About a quarter of the functions follow the previous one without padding (so the only sign
    of their start is the return or jump that ends the function before them); the rest start on
    16 bytes with int3 filling, as the console's compiler pads them."""
    return hashlib.sha1(name.encode()).digest()[0] < 64


def interleave(lines):
    out = []
    function = None
    tables = []  # lines of the current function's tables, each a list
    i = 0
    n = len(lines)
    while i < n:
        line = lines[i]
        stripped = line.strip()
        if stripped.startswith("#"):
            i += 1  # #APP/#NO_APP and line markers: the C preprocessor of .S would read them
            continue
        m = re.match(r"^\s*\.type\s+([\w.$]+),\s*@function", line)
        if m:
            function = m.group(1)
            out.append(line)
            i += 1
            continue
        if function and stripped == function + ":":
            if not packed(function):
                out.append("\t.balign 16, 0xcc\n")
            out.append(line)
            i += 1
            continue
        if function and re.match(r"^\s*\.section\s+\.rodata\s*$", line):
            j = i + 1
            while j < n and not SECTION_SWITCH.match(lines[j]):
                j += 1
            block = lines[i + 1:j]
            if block and all(TABLE_LINE.match(x) for x in block) and any(".long" in x for x in block):
                tables.append([x for x in block if not re.match(r"^\s*\.(p2)?align", x)])
                # The section switch after the table returns to .text, where we already are.
                i = j + 1 if j < n and lines[j].strip() == ".text" else j
                continue
        m = re.match(r"^\s*\.size\s+([\w.$]+),\s*\.-([\w.$]+)", line)
        if m and function and m.group(1) == function:
            out.append(line)
            for k, body in enumerate(tables):
                sym = "%s.jumptable.%d" % (function, k)
                out.append("\t.balign 4, 0xcc\n\t.type\t%s, @object\n%s:\n" % (sym, sym))
                out.extend(body)
                out.append("\t.size\t%s, .-%s\n" % (sym, sym))
            if tables:
                # One int3 at least after a table, so the next function's start is recognisable.
                out.append("\t.byte 0xcc\n")
            tables = []
            function = None
            i += 1
            continue
        out.append(line)
        i += 1
    if tables:
        raise SystemExit("synthgen: jump tables of %s without the end of the function" % function)
    # The part's code ends on 16 bytes too, so the linker adds no filling of its own before the next.
    out.append("\t.text\n\t.balign 16, 0xcc\n")
    return out


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    g = sub.add_parser("generate")
    g.add_argument("--seed", type=lambda s: int(s, 0), required=True)
    g.add_argument("--functions", type=int, required=True)
    g.add_argument("--parts", type=int, default=1)
    g.add_argument("--out", required=True)
    g.add_argument("--float", type=int, default=0, metavar="N",
                   help="add N floating-point functions and their entry points")
    s = sub.add_parser("interleave")
    s.add_argument("input")
    s.add_argument("output")
    args = parser.parse_args(argv)
    if args.command == "generate":
        if args.functions < 8:
            parser.error("--functions must be at least 8")
        if args.parts < 1 or args.parts > args.functions:
            parser.error("--parts must be between 1 and the function count")
        if args.float < 0:
            parser.error("--float must not be negative")
        generate(build_model(args.seed, args.functions, args.parts), args.out, args.float)
    else:
        with open(args.input, "r", encoding="utf-8") as f:
            lines = f.readlines()
        write_if_changed(args.output, "".join(interleave(lines)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
