#!/usr/bin/env python3
"""Writes an OLD/NEW pair of SIZE bytes each (about) made from real binaries.

OLD is the concatenation of the largest files under /usr/lib and /usr/bin up to SIZE bytes.
NEW is OLD with the kind of edits a rebuilt program shows: 4-byte words changed by a small
delta (moved addresses and offsets) over about 5 % of the bytes, plus inserted and deleted
runs of 16 to 512 bytes. The pair is the same for the same size and seed.

usage: make_pair.py SIZE OLD NEW [SEED]
"""
import os
import random
import sys


def real_binaries(limit):
    files = []
    for root in ("/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/lib"):
        for dirpath, _, names in os.walk(root):
            for name in names:
                path = os.path.join(dirpath, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    files.append((os.path.getsize(path), path))
    files.sort(reverse=True)
    data = bytearray()
    for _, path in files:
        if len(data) >= limit:
            break
        with open(path, "rb") as f:
            data += f.read(limit - len(data))
    return bytes(data)


def edit(old, rng):
    out = bytearray()
    i = 0
    while i < len(old):
        gap = rng.randint(40, 120)
        out += old[i:i + gap]
        i += gap
        roll = rng.random()
        if roll < 0.96:  # a changed word
            word = int.from_bytes(old[i:i + 4].ljust(4, b"\0"), "little")
            out += ((word + rng.randint(1, 4096)) & 0xFFFFFFFF).to_bytes(4, "little")
            i += 4
        elif roll < 0.98:  # an inserted run, taken from elsewhere in the file
            n = rng.randint(16, 512)
            at = rng.randrange(0, max(1, len(old) - n))
            out += old[at:at + n]
        else:  # a deleted run
            i += rng.randint(16, 512)
    return bytes(out)


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    size = int(sys.argv[1])
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) == 5 else 1)
    old = real_binaries(size)
    new = edit(old, rng)
    with open(sys.argv[2], "wb") as f:
        f.write(old)
    with open(sys.argv[3], "wb") as f:
        f.write(new)


if __name__ == "__main__":
    main()
