#!/usr/bin/env python3
"""Writes the input files and the expected outputs of one bundled example case.

    make_case_data.py CASE DIRECTORY

writes DIRECTORY/kernel_meta/*.bin (the inputs the case configuration names) and
DIRECTORY/expected/ (the bytes each output file must hold and, for cases that print, the text of
the device printf). The expected values are computed here from the inputs, the way the kernel
computes them, and the argument block is packed here the way the launch layer lays it out: they
are worked out independently of the library, which only ever runs the case.
"""

import pathlib
import struct
import sys

L2_ALL_SET = 0xFFFFFFFFFFFFFFFF


def f32(value):
    """The single-precision value nearest to `value`, as a Python float."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def f32_bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def half_bits_truncated(value):
    """The binary16 bit pattern that the launch layer writes for a normal value: the single-precision
    value's sign, its exponent re-biased, the top 10 fraction bits (the lower 13 are dropped)."""
    b = f32_bits(value)
    if b & 0x7FFFFFFF == 0:
        return (b >> 16) & 0x8000
    return ((b >> 16) & 0x8000) | ((((b & 0x7F800000) - 0x38000000) >> 13) & 0x7C00) | ((b >> 13) & 0x03FF)


def half_to_float(bits):
    """The printf analysis's conversion of a binary16 pattern to a single-precision value."""
    sign = (bits & 0x8000) << 16
    exponent = 0 if bits & 0x7C00 == 0 else ((bits & 0x7C00) + 0x1C000) << 13
    fraction = (bits & 0x03FF) << 13
    return struct.unpack("<f", struct.pack("<I", sign | exponent | fraction))[0]


def pack_scalar_slots(scalars):
    """The argument slots of packed scalars [(dtype, value)]: halves of 4 bytes for every dtype but the
    64-bit ones, which take a whole slot of their own. Returns a list of 8-byte slots."""
    widths = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 9: "<f"}
    slots = []
    offset = 8
    for dtype, value in scalars:
        if offset == 8:
            slots.append(bytearray(8))
            offset = 0
        if dtype in (6, 7):
            if offset != 0:
                slots.append(bytearray(8))
            slots[-1][0:8] = struct.pack("<Q" if dtype == 6 else "<q", value)
            offset = 8
            continue
        if dtype == 8:
            data = struct.pack("<H", half_bits_truncated(value))
        else:
            data = struct.pack(widths[dtype], value)
        slots[-1][offset:offset + len(data)] = data
        offset += 4
    return [bytes(slot) for slot in slots]


class Case:
    def __init__(self, directory):
        self.meta = directory / "kernel_meta"
        self.expected = directory / "expected"
        self.meta.mkdir(parents=True, exist_ok=True)
        self.expected.mkdir(parents=True, exist_ok=True)

    def input(self, name, data):
        (self.meta / name).write_bytes(data)

    def output(self, name, data):
        (self.expected / name).write_bytes(data)

    def printf_text(self, name, text):
        (self.expected / (name + ".txt")).write_bytes(text.encode())


def make_add(case):
    blocks, per_block, shown = 8, 16, 4
    count = blocks * per_block
    x = [i * 0.25 for i in range(count)]
    y = [1000.0 - 2 * i for i in range(count)]
    z = [f32(a + b) for a, b in zip(x, y)]
    case.input("x.bin", struct.pack(f"<{count}f", *x))
    case.input("y.bin", struct.pack(f"<{count}f", *y))
    case.output("z.bin", struct.pack(f"<{count}f", *z))
    lines = [f"add: {blocks} blocks of {per_block} floats\n"]
    for block in range(blocks):
        first = block * per_block
        values = " ".join(f"{v:f}" for v in z[first:first + shown])
        lines.append(f"block {block}: z[{first}..{first + shown - 1}] = {values}\n")
    case.printf_text("add", "".join(lines))


def make_scalars(case):
    input_scalars = [
        (0, 200), (1, -5), (2, 65000), (3, -1234), (4, 4000000000), (5, -123456789),
        (6, 0x0123456789ABCDEF), (7, -8000000000), (8, 1.00146484375), (9, 0.1),
    ]
    ft_scalars = [(5, -7), (9, 2.5), (6, 1 << 40)]
    ft0 = [10, 20, 30, 40]
    ft1 = [-1, 2, -3]
    ft0_bytes = struct.pack("<4I", *ft0)
    ft1_bytes = struct.pack("<3q", *ft1)
    case.input("ft0.bin", ft0_bytes)
    case.input("ft1.bin", ft1_bytes)
    # The kernel writes back its scalar slots, its flow-table scalar slots and both flow tables.
    received = b"".join(pack_scalar_slots(input_scalars)) + b"".join(pack_scalar_slots(ft_scalars))
    case.output("received.bin", received + ft0_bytes + ft1_bytes)

    u64 = 0x0123456789ABCDEF
    f16 = half_to_float(half_bits_truncated(1.00146484375))
    ft_u64 = 1 << 40
    text = (
        "u8=200 i8=-5 u16=65000 i16=-1234\n"
        "u32=4000000000 i32=-123456789\n"
        f"u64=0x{u64 >> 32:x}{u64 & 0xFFFFFFFF:08x} i64={-8000000000.0:f}\n"
        f"f16={f16:f} f32={f32(0.1):f}\n"
        f"ft: i32=-7 f32={2.5:f} u64=0x{ft_u64 >> 32:x}{ft_u64 & 0xFFFFFFFF:08x}\n"
        "ft0=10 20 30 40\n"
        "ft1=-1 2 -3\n"
    )
    case.printf_text("scalars", text)


def make_addr(case):
    count, scale = 8, 3
    a = [i + 1 for i in range(count)]
    b = [10 * (i + 1) for i in range(count)]
    c = [count - i for i in range(count)]
    # The list's own bytes are never used: the launch layer fills it with the address inputs'
    # device addresses. The descriptor's first 8 bytes become the address of the input behind it.
    case.input("list.bin", bytes(16))
    case.input("a.bin", struct.pack(f"<{count}i", *a))
    case.input("b.bin", struct.pack(f"<{count}i", *b))
    case.input("desc.bin", bytes(8) + struct.pack("<Ii", count, scale))
    case.input("c.bin", struct.pack(f"<{count}i", *c))
    out = [a[i] + b[i] * c[i] * scale for i in range(count)]
    case.output("out.bin", struct.pack(f"<{count}i", *out))


def make_sync(case):
    blocks, per_block = 4, 16
    count = blocks * per_block
    values = [3 * i - 50 for i in range(count)]
    case.input("in.bin", struct.pack(f"<{count}i", *values))
    partials = [sum(values[b * per_block:(b + 1) * per_block]) for b in range(blocks)]
    total = sum(partials)
    # Argument slots of regions 1 to 7: control address, input, output, two workspaces; in L2 mode
    # twice as many slots follow, in pairs of all bits set and all bits clear.
    arg_slots = 5
    l2 = [L2_ALL_SET if i % 2 == 0 else 0 for i in range(2 * arg_slots)]
    case.output("out.bin", struct.pack(f"<{blocks}q", *[total] * blocks)
                + struct.pack(f"<{blocks}q", *partials) + struct.pack(f"<{len(l2)}Q", *l2))
    # Five records per block into three slots: the two oldest are overwritten, the three newest are
    # printed oldest first; the last one's array does not fit into its slot and is left out.
    lines = []
    for block in range(blocks):
        lines.append(f"block {block}: total {total}\n")
        lines.append(f"block {block}: {arg_slots} L2 pairs\n")
        lines.append(f"warning: discard 1 args,block {block}: inputs %d\n")
    case.printf_text("sync", "".join(lines))


CASES = {"add": make_add, "scalars": make_scalars, "addr": make_addr, "sync": make_sync}


def main(argv):
    if len(argv) != 3 or argv[1] not in CASES:
        sys.stderr.write(f"usage: {argv[0]} {{{','.join(CASES)}}} DIRECTORY\n")
        return 2
    CASES[argv[1]](Case(pathlib.Path(argv[2])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
