#!/usr/bin/env python3
"""Makes the new version of a tree for the make-update benchmark.

usage: make_new_tree.py OLD NEW

NEW receives every file of OLD (with its permission bits) but the manifest at OLD's root, in
path order: every third file edited as bench/archive_codecs/make_pair.py edits a rebuilt program
(about 5 % of the bytes changed, scattered, with a few inserted and deleted runs), every tenth
left out, and the rest copied unchanged. The edits are the same on every run.
"""
import os
import random
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "archive_codecs"))
from make_pair import edit  # noqa: E402


def files_below(root):
    found = []
    for dirpath, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(p for p in found if p != "updatev3.manifest")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    old, new = sys.argv[1], sys.argv[2]
    for index, name in enumerate(files_below(old)):
        if index % 10 == 9:
            continue
        source, target = os.path.join(old, name), os.path.join(new, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if index % 3 == 0:
            with open(source, "rb") as f:
                data = edit(f.read(), random.Random(index))
            with open(target, "wb") as f:
                f.write(data)
        else:
            shutil.copyfile(source, target)
        shutil.copymode(source, target)


if __name__ == "__main__":
    main()
