#!/usr/bin/env python3
"""Fails when a static library of orvexrtc uses a symbol that only a library
of a higher layer defines: the layers must depend on each other one way.

Usage: check_layers.py NM LAYER... where each LAYER is NAME=ARCHIVE[,ARCHIVE]
and the layers are listed bottom up."""
import subprocess
import sys


def symbols(nm, archive):
    """The archive's strongly defined symbols and, per undefined symbol, the
    objects that use it."""
    defined, used = set(), {}
    out = subprocess.run([nm, "-A", archive], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        # "archive:member.o:[address] TYPE name"
        parts = line.split(":", 2)
        if len(parts) < 3:
            continue
        member = parts[1]
        fields = parts[2].split()
        if len(fields) == 2 and fields[0] == "U":
            used.setdefault(fields[1], set()).add(member)
        elif len(fields) == 3 and fields[1] in "TDBR":
            defined.add(fields[2])
    return defined, used


def main(argv):
    nm, specs = argv[1], argv[2:]
    layers = []
    for spec in specs:
        name, _, archives = spec.partition("=")
        defined, used = set(), {}
        for archive in archives.split(","):
            d, u = symbols(nm, archive)
            defined |= d
            for symbol, members in u.items():
                used.setdefault(symbol, set()).update(members)
        layers.append((name, defined, used))
    faults = []
    for index, (name, defined, used) in enumerate(layers):
        for higher, higher_defined, _ in layers[index + 1:]:
            for symbol in sorted(set(used) & higher_defined - defined):
                faults.append(f"{name} ({', '.join(sorted(used[symbol]))}) uses {higher}'s {symbol}")
    if faults:
        names = subprocess.run(["c++filt"], input="\n".join(faults), capture_output=True, text=True).stdout
        print("A lower layer calls into a higher one:\n" + (names or "\n".join(faults)))
        return 1
    print("one way:", " <- ".join(name for name, _, _ in layers))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
