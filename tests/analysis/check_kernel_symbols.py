#!/usr/bin/python3
"""Fails when a wider instruction set's kernel object defines code that others may share.

The AVX2 and AVX-512 kernels are compiled with their instruction sets switched on for the
whole translation unit; their functions live in namespaces of their own (coldiv::simd::avx2,
coldiv::simd::avx512), so no other code calls them unless the processor has been checked. A
weak definition outside those namespaces (an inline function or a template that the compiler
did not inline, such as a std::vector member) is different: the linker keeps one copy of it
for the whole program, and if it keeps this one, baseline code on a processor without the
instruction set would run it. Lists every such symbol. Usage:
tests/analysis/check_kernel_symbols.py OBJECT...   (ctest passes the AVX2 and AVX-512 objects)
"""
import re
import subprocess
import sys

# Weak data that holds no instructions: the personality routine's reference for unwinding.
HARMLESS = {"DW.ref.__gxx_personality_v0"}


def shared_code(obj):
    """The weak code symbols `obj` defines outside its instruction set's namespace."""
    target = "avx512" if "avx512" in obj else "avx2"
    out = subprocess.run(["nm", "-C", "--defined-only", obj], capture_output=True, text=True,
                         check=True).stdout
    found = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) < 3 or parts[1] not in ("W", "w", "V", "v", "u", "i"):
            continue
        name = parts[2]
        if name in HARMLESS or re.search(rf"\bcoldiv::simd::{target}::", name):
            continue
        found.append(f"{parts[1]} {name}")
    return found


def main():
    objects = [o for o in sys.argv[1:] if "avx2" in o or "avx512" in o]
    if not objects:
        print("no AVX2 or AVX-512 kernel objects given")
        return 1
    failures = []
    for obj in objects:
        failures += [f"{obj}: {symbol}" for symbol in shared_code(obj)]
    for failure in failures:
        print(failure)
    print(f"{len(objects)} objects, {len(failures)} shared definitions")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
