#!/usr/bin/env python3
"""Ground truth of a linked synthetic game, for the tests of discovery, lifting and the runtime.

    synthfacts.py --elf P.elf --xbe P.xbe --oracle ORACLE.tsv --objdump OBJDUMP --title TEXT
                  --seed N --functions N --symbols OUT.tsv --manifest OUT.json --profiles DIR

writes
  OUT.tsv     one row per symbol of the ELF's allocated sections:
              address (0x%08x), size, kind (function | jumptable | indextable | object), binding (global | local),
              section, name, refs. Kind jumptable is a switch's table of code addresses in .text,
              indextable the byte table of a two-level switch that selects its entry. refs says how a function is reached, comma-separated:
              entry (the XBE entry point), call (a direct CALL), jump (a direct JMP or Jcc from another
              function: a tail call), pointer_run (a word in a data section inside a run of two or more
              code addresses), pointer (such a word on its own), immediate (the imm32 of a PUSH or MOV);
              "-" for none. Objects and tables have "-".
  OUT.json    the manifest: the XBE's digest and entry point, the test entry points with their
              addresses, arguments and the results the native build of the same C computed, and the
              lines guest_entry prints through the debug service.
  DIR/<sha1>.toml  the profile of the XBE (name, xbe_sha1, code_sections, extra_entries for the
              functions that no call, entry, run of code pointers or immediate reaches but a lone
              pointer does). Other .toml files in DIR are removed:
              they belong to earlier builds of the program.
"""
import argparse
import hashlib
import json
import os
import re
import struct
import subprocess
import sys

SHT_SYMTAB, SHT_NOBITS, SHF_ALLOC = 2, 8, 2
STT_OBJECT, STT_FUNC = 1, 2
STB_LOCAL = 0


def fail(message):
    sys.stderr.write("synthfacts: %s\n" % message)
    sys.exit(1)


def write_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data.encode("utf-8") if isinstance(data, str) else data)
    os.replace(tmp, path)


def read_elf(path):
    with open(path, "rb") as f:
        b = f.read()
    if len(b) < 52 or b[:4] != b"\x7fELF" or b[4] != 1 or b[5] != 1:
        fail("%s: not a 32-bit little-endian ELF" % path)
    entry, = struct.unpack_from("<I", b, 24)
    shoff, = struct.unpack_from("<I", b, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", b, 46)
    if shoff + shnum * shentsize > len(b) or shentsize < 40:
        fail("%s: section headers out of the file" % path)
    headers = [struct.unpack_from("<IIIIIIIIII", b, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx]

    def cstr(offset):
        end = b.index(b"\0", offset)
        return b[offset:end].decode("ascii")

    sections = []
    for h in headers:
        name, stype, flags, addr, off, size, link, info, align, entsize = h
        sections.append({"name": cstr(names[4] + name), "type": stype, "flags": flags, "addr": addr,
                         "size": size, "bytes": b[off:off + size] if stype != SHT_NOBITS else b"",
                         "link": link, "entsize": entsize})
    symbols = []
    for s in sections:
        if s["type"] != SHT_SYMTAB:
            continue
        strtab = headers[s["link"]][4]
        for k in range(len(s["bytes"]) // 16):
            name, value, size, info, other, shndx = struct.unpack_from("<IIIBBH", s["bytes"], k * 16)
            stype, bind = info & 15, info >> 4
            if stype not in (STT_OBJECT, STT_FUNC) or shndx == 0 or shndx >= len(sections):
                continue
            sec = sections[shndx]
            if not sec["flags"] & SHF_ALLOC:
                continue
            symbols.append({"name": cstr(strtab + name), "addr": value, "size": size, "type": stype,
                            "local": bind == STB_LOCAL, "section": sec["name"]})
    return entry, [s for s in sections if s["flags"] & SHF_ALLOC], symbols


def references(elf_path, objdump, sections, functions):
    """Direct calls, tail jumps, data words and immediates that name a function's address."""
    text = next((s for s in sections if s["name"] == ".text"), None)
    if text is None:
        fail("%s has no .text" % elf_path)
    code_lo, code_hi = text["addr"], text["addr"] + text["size"]
    starts = {f["addr"]: f for f in functions}
    owner_ranges = sorted((f["addr"], f["addr"] + f["size"], f["addr"]) for f in functions if f["size"])
    refs = {a: set() for a in starts}

    def owner_of(address):
        lo, hi = 0, len(owner_ranges)
        while lo < hi:
            mid = (lo + hi) // 2
            if owner_ranges[mid][0] <= address:
                lo = mid + 1
            else:
                hi = mid
        if lo and owner_ranges[lo - 1][0] <= address < owner_ranges[lo - 1][1]:
            return owner_ranges[lo - 1][2]
        return None

    result = subprocess.run([objdump, "-d", "-w", "--no-show-raw-insn", "-j", ".text", elf_path],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        fail("objdump failed: %s" % result.stderr.strip())
    line_re = re.compile(r"^\s*([0-9a-f]+):\s+([a-z0-9]+)\s*(.*)$")
    for line in result.stdout.splitlines():
        m = line_re.match(line)
        if not m:
            continue
        address, mnemonic, operands = int(m.group(1), 16), m.group(2), m.group(3)
        owner = owner_of(address)
        if owner is None:
            continue  # padding and jump tables: bytes that are never executed
        direct = re.match(r"^([0-9a-f]+) <", operands)
        if direct:
            target = int(direct.group(1), 16)
            if target in starts:
                if mnemonic.startswith("call"):
                    refs[target].add("call")
                elif mnemonic.startswith("j") and target != owner:
                    refs[target].add("jump")
            continue
        if mnemonic in ("push", "pushl", "mov", "movl"):
            imm = re.match(r"^\$0x([0-9a-f]+)", operands)
            if imm and int(imm.group(1), 16) in starts:
                refs[int(imm.group(1), 16)].add("immediate")

    for s in sections:
        if s["name"] == ".text" or not s["bytes"]:
            continue
        words = [struct.unpack_from("<I", s["bytes"], k)[0] for k in range(0, len(s["bytes"]) - 3, 4)]
        is_code = [code_lo <= w < code_hi for w in words]
        for k, w in enumerate(words):
            if w in starts:
                run = (k > 0 and is_code[k - 1]) or (k + 1 < len(words) and is_code[k + 1])
                refs[w].add("pointer_run" if run else "pointer")
    return refs


REF_ORDER = ["entry", "call", "jump", "pointer_run", "pointer", "immediate"]


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("elf", "xbe", "oracle", "objdump", "title", "symbols", "manifest", "profiles"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--seed", type=lambda s: int(s, 0), required=True)
    p.add_argument("--functions", type=int, required=True)
    args = p.parse_args(argv)

    entry, sections, symbols = read_elf(args.elf)
    with open(args.xbe, "rb") as f:
        sha1 = hashlib.sha1(f.read()).hexdigest()

    functions = [s for s in symbols if s["type"] == STT_FUNC]
    by_addr = {}
    for f in functions:
        by_addr.setdefault(f["addr"], f)
    refs = references(args.elf, args.objdump, sections, list(by_addr.values()))
    if entry in refs:
        refs[entry].add("entry")

    rows = ["address\tsize\tkind\tbinding\tsection\tname\trefs\n"]
    for s in sorted(symbols, key=lambda s: (s["addr"], s["name"])):
        if s["type"] == STT_FUNC:
            kind = "function"
            r = ",".join(x for x in REF_ORDER if x in refs.get(s["addr"], ()))
        else:
            kind = ("jumptable" if ".jumptable." in s["name"] else
                    "indextable" if ".indextable." in s["name"] else "object")
            r = ""
        rows.append("0x%08x\t%d\t%s\t%s\t%s\t%s\t%s\n" % (s["addr"], s["size"], kind,
                    "local" if s["local"] else "global", s["section"], s["name"], r or "-"))
    write_atomically(args.symbols, "".join(rows))

    # Functions that only lone data words (and perhaps tail jumps) name: discovery cannot find them as
    # entries, so the profile names them.
    lone_only = sorted(a for a, r in refs.items() if "pointer" in r and not r & {"entry", "call", "pointer_run", "immediate"})

    addr_of = {f["name"]: f["addr"] for f in functions}
    tests, output = [], []
    with open(args.oracle, "r", encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 5:
                fail("%s: bad line %r" % (args.oracle, line))
            name, a, b, d, r = fields[0], int(fields[1]), int(fields[2]), int(fields[3]), int(fields[4])
            if name not in addr_of:
                fail("%s: no function %s in %s" % (args.oracle, name, args.elf))
            tests.append({"function": name, "address": addr_of[name], "convention": "cdecl",
                          "args": [a, b, d], "result": r})
            output.append("%s a=0x%08x b=0x%08x d=0x%08x -> 0x%08x" % (name, a, b, d, r))
    if not tests:
        fail("%s: no tests" % args.oracle)
    output.append("synth: done")
    manifest = {
        "name": args.title,
        "xbe": os.path.basename(args.xbe),
        "xbe_sha1": sha1,
        "seed": args.seed,
        "generated_functions": args.functions,
        "entry_point": entry,
        "code_sections": [".text"],
        "extra_entries": lone_only,
        "tests": tests,
        "debug_output": output,
    }
    write_atomically(args.manifest, json.dumps(manifest, indent=2) + "\n")

    os.makedirs(args.profiles, exist_ok=True)
    for old in os.listdir(args.profiles):
        if old.endswith(".toml") and old != sha1 + ".toml":
            os.remove(os.path.join(args.profiles, old))
    profile = ['# The synthetic game "%s" of this build folder: the file name is the SHA-1 of %s.\n'
               % (args.title, os.path.basename(args.xbe)),
               'name = "%s"\n' % args.title,
               'xbe_sha1 = "%s"\n' % sha1,
               'code_sections = [".text"]\n',
               "# Callbacks whose only reference is a lone pointer in a data record: no run of code\n"
               "# pointers, call or immediate leads discovery to them.\n",
               "extra_entries = [%s]\n" % ", ".join("0x%x" % a for a in lone_only)]
    write_atomically(os.path.join(args.profiles, sha1 + ".toml"), "".join(profile))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
