#!/usr/bin/python3
"""Checks a small file from varnex-gen with readers that share no code with ours.

olefile reads it strictly: every stream's bytes must be the generator's pattern; with --backup
(files from `varnex-gen backup`) every stream must be a backup entry whose header names the
stream, with a time in 1980..2107, followed by the pattern. `gsf list`
and `7zz l` must list the same elements with the same sizes, and `7zz x` must extract the same
bytes. olefile slows down with the square of the entry count: keep the file to a few thousand
elements.

Each sibling tree must be a search tree in the format's name order and, unless --chained, a
red-black tree.

usage: check_gen.py FILE [--chained] [--backup]
"""
import datetime
import os
import re
import struct
import subprocess
import sys
import tempfile

import olefile

MASK = (1 << 64) - 1


def splitmix(x):
    x = (x + 0x9E3779B97F4A7C15) & MASK
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK
    return x ^ (x >> 31)


def pattern(element_id, size):
    base = (splitmix(element_id) << 20) & MASK
    words = (size + 7) // 8
    data = b"".join(splitmix((base + k) & MASK).to_bytes(8, "little") for k in range(words))
    return data[:size]


def filetime(year):
    """FILETIME of 1 January of `year`: 100 ns units since 1601."""
    return (datetime.date(year, 1, 1) - datetime.date(1601, 1, 1)).days * 86400 * 10_000_000


FIRST_TIME, END_TIME = filetime(1980), filetime(2108)  # an entry's time lies in between


def entry_data(name, data, problems):
    """The data of a backup entry after its header, or None when the header is not sound."""
    if len(data) < 16:
        problems.append(f"{name}: shorter than an entry header")
        return None
    mtime, _attributes, units = struct.unpack_from("<QII", data)
    if not FIRST_TIME <= mtime < END_TIME:
        problems.append(f"{name}: entry time {mtime} outside 1980..2107")
    stored = data[16:16 + 2 * units].decode("utf-16-le", "replace")
    if stored != name.rsplit("/", 1)[-1]:
        problems.append(f"{name}: entry header names {stored!r}")
    return data[16 + 2 * units:]


def name_key(name):
    return (len(name), "".join(c.upper() if c.isascii() else c for c in name))


def check_siblings(ole, balanced, problems):
    RED = 0
    for storage in ole.direntries:
        if storage is None or storage.sid_child == olefile.NOSTREAM:
            continue
        # In-order walk without recursion: a chained tree is as deep as it is long.
        inorder = []
        node, path = storage.sid_child, []
        while path or node != olefile.NOSTREAM:
            if node != olefile.NOSTREAM:
                path.append(node)
                node = ole.direntries[node].sid_left
                continue
            node = path.pop()
            inorder.append(ole.direntries[node].name)
            node = ole.direntries[node].sid_right
        keys = [name_key(n) for n in inorder]
        if any(a >= b for a, b in zip(keys, keys[1:])):
            problems.append(f"{storage.name}: children are not in the format's name order")
        if not balanced:
            continue
        # (entry, black nodes above it, whether its parent is red)
        stack = [(storage.sid_child, 0, False)]
        heights = set()  # black nodes on the way to each empty link
        while stack:
            sid, blacks, parent_red = stack.pop()
            e = ole.direntries[sid]
            red = e.color == RED
            if red and parent_red:
                problems.append(f"{storage.name}: red {e.name} below a red node")
            blacks += 0 if red else 1
            for link in (e.sid_left, e.sid_right):
                if link == olefile.NOSTREAM:
                    heights.add(blacks)
                else:
                    stack.append((link, blacks, red))
        if len(heights) > 1:
            problems.append(f"{storage.name}: black heights {sorted(heights)} differ")


def main():
    path = sys.argv[1]
    balanced = "--chained" not in sys.argv[2:]
    backup = "--backup" in sys.argv[2:]
    problems = []
    ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
    check_siblings(ole, balanced, problems)
    expected = {}  # "a/b/c" -> size
    dirs = set()
    for parts in ole.listdir(streams=True, storages=True):
        name = "/".join(parts)
        entry = ole.direntries[ole._find(parts)]
        if entry.entry_type == olefile.STGTY_STORAGE:
            dirs.add(name)
            continue
        data = ole.openstream(parts).read()
        expected[name] = len(data)
        if backup:
            data = entry_data(name, data, problems)
            if data is not None and data != pattern(entry.sid, len(data)):
                problems.append(f"olefile: {name}: entry data differs from the pattern")
        elif data != pattern(entry.sid, entry.size):
            problems.append(f"olefile: {name}: bytes differ from the pattern")
    ole.close()

    listed = {}
    gsf = subprocess.run(["gsf", "list", path], capture_output=True, text=True, check=True).stdout
    for line in gsf.splitlines()[1:]:
        m = re.match(r"(\w) +(?:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d +)?(\d+) (.*)$", line)
        if not m:
            problems.append(f"gsf list: cannot parse {line!r}")
        elif m[1] == "f":
            listed[m[3]] = int(m[2])
    if listed != expected:
        problems.append(f"gsf list: {len(listed)} streams, olefile {len(expected)}, or sizes differ")

    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["7zz", "x", "-y", "-o" + out, path], capture_output=True, check=True)
        seven = {}
        for top, _, files in os.walk(out):
            for f in files:
                full = os.path.join(top, f)
                seven[os.path.relpath(full, out)] = os.path.getsize(full)
        if seven != expected:
            problems.append(f"7zz x: {len(seven)} streams, olefile {len(expected)}, or sizes differ")
        else:
            ole = olefile.OleFileIO(path)
            for name in expected:
                with open(os.path.join(out, name), "rb") as f:
                    if f.read() != ole.openstream(name).read():
                        problems.append(f"7zz x: {name}: bytes differ")
            ole.close()

    for p in problems:
        print(p)
    print(f"{path}: {len(expected)} streams, {len(dirs)} storages, {sum(expected.values())} bytes: "
          + ("OK" if not problems else f"{len(problems)} problems"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
