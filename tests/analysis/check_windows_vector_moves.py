#!/usr/bin/env python3
"""Fails when the Windows build's vector kernels hold an aligned 32- or 64-byte move to or
from the stack.

Windows aligns the stack to 16 bytes only; GCC may still spill ymm/zmm registers with aligned
moves there, which crash at random (GCC bug 54412). The build turns every vector move into an
unaligned one (-Wa,-muse-unaligned-vector-move); this check disassembles the kernels' objects
and proves it.
    check_windows_vector_moves.py OBJDUMP OBJECT...
"""
import re
import subprocess
import sys

ALIGNED = re.compile(r"\bvmov(apd|aps|dqa|dqa32|dqa64)\b.*%[yz]mm.*\((%rsp|%rbp)|"
                     r"\bvmov(apd|aps|dqa|dqa32|dqa64)\b.*\((%rsp|%rbp)\).*%[yz]mm")


def main():
    objdump, objects = sys.argv[1], sys.argv[2:]
    found = []
    moves = 0
    for path in objects:
        text = subprocess.run([objdump, "-d", "--no-show-raw-insn", path], check=True,
                              capture_output=True, text=True).stdout
        for line in text.splitlines():
            if re.search(r"\bvmov", line) and re.search(r"%[yz]mm", line):
                moves += 1
            if ALIGNED.search(line):
                found.append("%s: %s" % (path, line.strip()))
    print("%d objects, %d ymm/zmm moves, %d aligned ones on the stack" % (len(objects), moves, len(found)))
    for line in found[:20]:
        print("  " + line)
    if moves == 0:
        print("no vector moves at all: are these the vector kernels?")
        return 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
