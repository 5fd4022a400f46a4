#!/usr/bin/python3
"""Fails when a hot loop of a vector kernel goes through the stack.

Disassembles the kernels of every instruction set (the objects of coldiv_simd_baseline,
_avx2 and _avx512, given on the command line), finds the innermost loops of the pair loop
(PairLoopPass), the inner products (GramRows), the sparse walk (WalkSteps) and the closed
form's distance tiles and centre sums (DistanceTile, SumVectors), and reports every instruction in them
that reads or writes the stack: an accumulator spilled to memory on every pair costs a
store and a load each time, which is what a vector type wider than the target's registers
does. Usage: tests/analysis/check_kernel_spills.py OBJECT...   (ctest passes them)
"""
import re
import subprocess
import sys

CLOSED_FORM_KERNELS = ("DistanceTile", "SumVectors")
KERNELS = ("PairLoopPass", "GramRows", "WalkSteps") + CLOSED_FORM_KERNELS
TARGETS = ("baseline", "avx2", "avx512")


def functions(obj):
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-C", obj],
                         capture_output=True, text=True, check=True).stdout
    name, body = None, []
    for line in out.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if header:
            if name:
                yield name, body
            name, body = header.group(1), []
        elif name and re.match(r"^\s+[0-9a-f]+:\t", line):
            address, text = line.split(":\t", 1)
            body.append((int(address, 16), text.strip()))
    if name:
        yield name, body


def innermost_loops(body):
    """(start, end) address ranges of backward jumps that contain no other backward jump."""
    loops = []
    for address, text in body:
        jump = re.match(r"^j\w+\s+([0-9a-f]+) <", text)
        if jump and int(jump.group(1), 16) <= address:
            loops.append((int(jump.group(1), 16), address))
    return [(a, b) for a, b in loops
            if not any((c, d) != (a, b) and a <= c and d <= b for c, d in loops)]


def kernel_of(name):
    for kernel in KERNELS:
        if kernel in name:
            template = re.search(r"%s<([^>]*)>" % kernel, name)
            return kernel + ("<%s>" % template.group(1).replace(" ", "") if template else "")
    return name


def main(argv):
    units = ("pairwise_kernels", "closed_form_kernels")
    objects = [path for path in argv if any("/%s." % unit in path for unit in units)]
    if len(objects) != len(units) * len(TARGETS):
        print("expected the objects %s of each of %s, got %s" % (units, TARGETS, argv))
        return 1
    failures = 0
    for obj in objects:
        target = next(t for t in TARGETS if "coldiv_simd_%s.dir" % t in obj)
        for name, body in functions(obj):
            if not any(kernel in name for kernel in KERNELS):
                continue
            # SSE2's 16 registers cannot hold a closed-form tile's 8 logical lanes for two
            # centres, inner and outer sums: its tiles of one row go through the stack by
            # design, and only the wider targets' tiles are held to registers.
            if target == "baseline" and any(k in name for k in CLOSED_FORM_KERNELS):
                continue
            for start, end in innermost_loops(body):
                loop = [(a, t) for a, t in body if start <= a <= end]
                arithmetic = sum(1 for _, t in loop if re.match(r"v?(add|mul|sub)p[sd]", t))
                if arithmetic == 0:
                    continue  # a search or a fill, not a hot loop
                # A vector register stored to the stack inside the loop: an accumulator (or a
                # value of the loop) makes a round trip through memory on every iteration.
                # Loads of loop invariants from the stack are allowed.
                spills = [t for _, t in loop
                          if re.match(r"v?mov\w*\s+%[xyz]mm\d+,.*\(%r[sb]p", t)]
                stack_loads = sum(1 for _, t in loop if re.search(r"\(%r[sb]p\).*,%", t))
                status = "ok" if not spills else "SPILLS"
                print("%-8s %-12s loop %3d instructions, %3d arithmetic, %2d vector stores to "
                      "the stack, %2d loads from it: %s"
                      % (target, kernel_of(name), len(loop), arithmetic, len(spills),
                         stack_loads, status))
                failures += bool(spills)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
