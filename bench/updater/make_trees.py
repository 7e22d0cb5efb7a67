#!/usr/bin/env python3
"""Lays out the update benchmark's trees from real binaries of this machine.

complete OUT: about 2,000 files / 200 MiB copied (with their permission bits) into OUT/items
  under their own paths without the leading "/", and OUT/items/updatev3.manifest, a complete
  update that adds every one of them. OUT/files.list names the files, one a line, for tar.
  The files: regular files of 1 byte to 4 MiB under /usr/lib/x86_64-linux-gnu, /usr/bin and
  /usr/libexec, sorted by path, every second one, up to 2,000 files or the first that would
  pass 200 MiB. Names a manifest cannot carry (a double quote, "..", a line break) are left out.

partial OUT MIB: the files of at least 1 MiB of the same selection, in path order, up to MIB
  MiB, written as OUT/old/PATH and, edited as bench/archive_codecs/make_pair.py edits a
  rebuilt program (about 5 % of the bytes changed, scattered, with a few inserted and deleted
  runs), as OUT/new/PATH; OUT/files.list names them.

The selection and the edits are the same on every run on the same machine.
"""
import os
import random
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "archive_codecs"))
from make_pair import edit  # noqa: E402

ROOTS = ("/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/libexec")
MAX_FILE = 4 << 20
MAX_FILES = 2000
MAX_TOTAL = 200 << 20
MIB = 1 << 20


def usable(path):
    name = path.lstrip("/")
    return '"' not in name and ".." not in name and "\n" not in name and "\r" not in name


def selection():
    candidates = []
    for root in ROOTS:
        for dirpath, _, names in os.walk(root):
            for name in names:
                path = os.path.join(dirpath, name)
                if os.path.isfile(path) and not os.path.islink(path) and usable(path):
                    size = os.path.getsize(path)
                    if 0 < size <= MAX_FILE:
                        candidates.append((path, size))
    candidates.sort()
    chosen, total = [], 0
    for path, size in candidates[::2]:
        if len(chosen) == MAX_FILES or total + size > MAX_TOTAL:
            break
        chosen.append((path, size))
        total += size
    return chosen


def write_list(out, names):
    with open(os.path.join(out, "files.list"), "w") as f:
        f.writelines(name + "\n" for name in names)


def complete(out):
    items = os.path.join(out, "items")
    names = []
    for path, _ in selection():
        name = path.lstrip("/")
        target = os.path.join(items, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(path, target)
        shutil.copymode(path, target)
        names.append(name)
    with open(os.path.join(items, "updatev3.manifest"), "w") as f:
        f.write('type "complete"\n')
        f.writelines(f'add "{name}"\n' for name in names)
    write_list(out, names)


def partial(out, mib):
    names, total = [], 0
    for index, (path, size) in enumerate(p for p in selection() if p[1] >= MIB):
        if total + size > mib * MIB:
            break
        name = path.lstrip("/")
        with open(path, "rb") as f:
            old = f.read()
        for side, data in (("old", old), ("new", edit(old, random.Random(index + 1)))):
            target = os.path.join(out, side, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
            shutil.copymode(path, target)
        names.append(name)
        total += size
    write_list(out, names)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "complete":
        complete(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "partial":
        partial(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
