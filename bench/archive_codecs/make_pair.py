#!/usr/bin/env python3
"""Writes an OLD/NEW pair of SIZE bytes each (about) made from real binaries.

OLD is the concatenation of the largest files under /usr/lib and /usr/bin up to SIZE bytes.
NEW is OLD with the kind of edits a rebuilt program shows: inserted and deleted runs of 16 to
512 bytes, and 4-byte words changed over about 5 % of the bytes. Most changed words are
addresses that moved with the code: they grow by the net size of the runs inserted and deleted
before them. The others are constants changed by a random amount up to 4096. The pair is the
same for the same size and seed.

usage: make_pair.py SIZE OLD NEW [SEED]
"""
import os
import random
import sys

RELOCATED = 0.75  # share of changed words that are moved addresses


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
    shift = 0  # how far the code has moved so far
    i = 0
    while i < len(old):
        gap = rng.randint(40, 120)
        out += old[i:i + gap]
        i += gap
        roll = rng.random()
        if roll < 0.96:  # a changed word
            delta = shift if rng.random() < RELOCATED else rng.randint(1, 4096)
            word = int.from_bytes(old[i:i + 4].ljust(4, b"\0"), "little")
            out += ((word + delta) & 0xFFFFFFFF).to_bytes(4, "little")
            i += 4
        elif roll < 0.98:  # an inserted run, taken from elsewhere in the file
            n = rng.randint(16, 512)
            at = rng.randrange(0, max(1, len(old) - n))
            out += old[at:at + n]
            shift += n
        else:  # a deleted run
            n = rng.randint(16, 512)
            i += n
            shift -= n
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
