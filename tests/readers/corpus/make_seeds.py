#!/usr/bin/env python3
# Writes the fuzzers' seed inputs: a small well-formed executable and a small disc (see fuzz/*.cpp).
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def xbe_seed():
    b = bytearray(0x600)
    base = 0x10000
    b[0:4] = b"XBEH"
    struct.pack_into("<IIIIII", b, 0x104, base, 0x400, 0, 0, 0, base + 0x180)
    struct.pack_into("<II", b, 0x11C, 2, base + 0x240)
    struct.pack_into("<III", b, 0x128, (base + 0x1010) ^ 0xA8FC57AB, 0, 0x10000)
    struct.pack_into("<I", b, 0x158, (base + 0x1080) ^ 0x5B6D40B6)
    struct.pack_into("<II", b, 0x160, 1, base + 0x320)
    struct.pack_into("<I", b, 0x188, 0x4D430001)
    b[0x18C:0x194] = "Mini".encode("utf-16-le")
    struct.pack_into("<IIIIII", b, 0x240, 6, base + 0x1000, 0x100, 0x400, 0x100, base + 0x300)
    struct.pack_into("<IIIIII", b, 0x240 + 56, 6, base + 0x1100, 0x100, 0x500, 0x80, base + 0x308)
    b[0x300:0x306] = b".text\0"
    b[0x308:0x30E] = b".data\0"
    b[0x320:0x327] = b"XAPILIB"
    struct.pack_into("<HHHH", b, 0x328, 1, 0, 5849, 0)
    b[0x400:0x480] = b"\x90" * 0x80
    struct.pack_into("<III", b, 0x480, 0x80000001, 0x80000031, 0)
    return bytes(b)


def entry(left, right, sector, size, is_dir, name):
    return struct.pack("<HHIIBB", left, right, sector, size, 0x10 if is_dir else 0x20, len(name)) + name


def disc_seed():
    content = bytearray(4 * 2048)  # sectors 33..36
    root = entry(0, 8, 34, 100, False, b"a.bin")
    content[0:len(root)] = root
    d = entry(0, 0, 35, 2048, True, b"dir")
    content[32:32 + len(d)] = d
    content[2048:2148] = bytes(range(100))
    sub = entry(0, 0, 36, 5, False, b"x.txt")
    content[4096:4096 + len(sub)] = sub
    content[6144:6149] = b"hello"
    return struct.pack("<II", 33, 64) + bytes(content)


with open(os.path.join(here, "xbe", "mini.xbe"), "wb") as f:
    f.write(xbe_seed())
with open(os.path.join(here, "disc", "small.bin"), "wb") as f:
    f.write(disc_seed())
