#!/usr/bin/env python3
"""Files written by an independent writer, read back through our storage interfaces.

    gsf_differential.py LISTING_TOOL [--keep DIR]

Builds a folder tree with deterministic pseudo-random contents, has `gsf createole` (Debian's
libgsf-bin) turn it into a compound file, and compares what our reader lists with the tree on
disk: every path, storage or stream, size, the stream's bytes (by SHA-256, with the first
differing offset when they differ) and the stream's mtime, which the writer takes from the file.

The tree is chosen for the places where readers go wrong: stream sizes on both sides of the mini
stream cutoff and of sector edges, streams of several megabytes that make the FAT outgrow the
header's 109 slots (so the DIFAT is needed), storages nested a few levels deep, empty storages,
non-ASCII names, a surrogate pair, names that differ only in case, names of the longest length,
and one storage with 4,000 elements, which gsf writes as one long chain of siblings.
"""

import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

from listing_compare import compare_entries, reader_problems, run_listing, shown

FILETIME_UNIX_EPOCH = 116444736000000000  # 100 ns units from 1601 to 1970
SECTOR = 512
MINI_CUTOFF = 4096

# Sizes around the mini sector (64), the sector (512), the cutoff (4096) and multiples of both.
EDGE_SIZES = [0, 1, 63, 64, 65, 511, 512, 513, 1023, 1024, 1536, 4095, 4096, 4097,
              8191, 8192, 12288, 5 * 512, 33 * 512, 3 * 4096, 16 * 4096, 65535, 65536, 65537]
# Together with the rest, more than the 109 * 128 sectors (6.8 MiB) the header's FAT slots cover.
BIG_SIZES = [4 * 1024 * 1024 + 123, 2 * 1024 * 1024 + 512, 1024 * 1024 + 4096, 777777]
MANY = 4000
MAX_NAME_UNITS = 31  # gsf mangles longer names


def units(name):
    return len(name.encode('utf-16-le')) // 2


def build_tree(top):
    """Writes the tree under `top`; returns {relative path tuple: bytes or None for a folder}."""
    rng = random.Random(20240611)
    layout = {}

    def folder(*path):
        os.makedirs(os.path.join(top, *path), exist_ok=True)
        layout[path] = None

    def stream(path, size):
        assert all(units(n) <= MAX_NAME_UNITS for n in path), path
        data = rng.randbytes(size)
        with open(os.path.join(top, *path), 'wb') as f:
            f.write(data)
        layout[path] = data

    folder('edges')
    for size in EDGE_SIZES:
        stream(('edges', 'size%d' % size), size)
    folder('big')
    for i, size in enumerate(BIG_SIZES):
        stream(('big', 'big%d' % i), size)
    # Nested storages with a stream at every level, and an empty storage at the bottom.
    path = ('nest',)
    folder(*path)
    for depth in range(1, 6):
        stream(path + ('at%d' % depth,), rng.choice([0, 100, 4095, 4096, 20000]))
        path = path + ('level%d' % depth,)
        folder(*path)
    folder('nest', 'empty')
    folder('names')
    for name in ['Ünïcødé', '日本語', 'smile😀', 'Case', 'CASE', 'case', 'N' * MAX_NAME_UNITS,
                 'x' * (MAX_NAME_UNITS - 2) + '😀', '\x05Summary', '\x01Ole', 'sp ace', 'dot.ted']:
        stream(('names', name), rng.randrange(0, 6000))
    folder('many')
    for i in range(MANY):
        stream(('many', 'e%04d' % i), (i * 37) % 700)
    stream(('top',), 3000)

    # mtimes the writer copies into the entries: distinct, in whole microseconds (its precision).
    for i, (path, data) in enumerate(sorted(layout.items())):
        if data is not None:
            ns = (1600000000 + i * 7919) * 10**9 + (i * 123457 % 10**6) * 1000
            os.utime(os.path.join(top, *path), ns=(ns, ns))
    return layout


def expected_listing(top, layout):
    entries = []
    for path, data in layout.items():
        if data is None:
            entries.append({'path': list(path), 'type': 'storage', 'size': 0})
        else:
            ns = os.stat(os.path.join(top, *path)).st_mtime_ns
            entries.append({'path': list(path), 'type': 'stream', 'size': len(data),
                            'sha256': hashlib.sha256(data).hexdigest(),
                            'mtime': ns // 100 + FILETIME_UNIX_EPOCH})
    return entries


def first_difference(tool, stg, path, data):
    """Where our bytes of a stream first differ from the file's, for the message."""
    proc = subprocess.run([tool, '--cat', stg] + list(path), capture_output=True, timeout=120)
    if proc.returncode != 0:
        return 'cannot be read: ' + proc.stderr.decode(errors='replace').strip()
    ours = proc.stdout
    for i, (a, b) in enumerate(zip(ours, data)):
        if a != b:
            return 'first differing byte at offset %d (its sector %d): 0x%02x, expected 0x%02x' % (i, i // SECTOR, a, b)
    return 'we read %d bytes, the file has %d' % (len(ours), len(data))


def header_summary(stg):
    with open(stg, 'rb') as f:
        head = f.read(512)
    major, = struct.unpack_from('<H', head, 26)
    shift, = struct.unpack_from('<H', head, 30)
    fat_sectors, = struct.unpack_from('<I', head, 44)
    difat_sectors, = struct.unpack_from('<I', head, 72)
    return major, 1 << shift, fat_sectors, difat_sectors


def run(tool, work):
    gsf = shutil.which('gsf')
    if not gsf:
        print('FAIL: `gsf` is not installed (Debian package libgsf-bin); this test needs it as the independent writer')
        return 1
    top = os.path.join(work, 'tree')
    layout = build_tree(top)
    stg = os.path.join(work, 'written.stg')
    proc = subprocess.run([gsf, 'createole', stg] + sorted(os.path.join(top, n) for n in os.listdir(top)),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
    if proc.returncode != 0 or not os.path.exists(stg):
        print('FAIL: gsf createole exited with %d: %s' % (proc.returncode, proc.stderr.decode(errors='replace')))
        return 1

    problems = []
    major, sector, fat_sectors, difat_sectors = header_summary(stg)
    print('gsf wrote version %d, %d-byte sectors, %d FAT sectors, %d DIFAT sectors, %d bytes'
          % (major, sector, fat_sectors, difat_sectors, os.path.getsize(stg)))
    if difat_sectors == 0:
        problems.append('the written file needs no DIFAT sector; make the big streams bigger')

    ours = run_listing(tool, stg)
    if 'error' in ours:
        print('FAIL: our reader refuses the file gsf wrote: %s' % ours['error'])
        return 1
    # Folders come out as storages whose time the writer leaves as it likes; only streams carry
    # the file's mtime.
    skip = lambda entry, field: field == 'mtime' and entry['type'] == 'storage'
    for path, what in reader_problems(ours) + compare_entries(expected_listing(top, layout), ours['entries'], skip=skip):
        if what.startswith('sha256') and layout.get(path):
            what += '; ' + first_difference(tool, stg, path, layout[path])
        problems.append('%s: %s' % (shown(path), what))

    for line in problems:
        print(line)
    streams = sum(1 for d in layout.values() if d is not None)
    print('%d entries (%d streams, %d bytes) compared: %s'
          % (len(layout), streams, sum(len(d) for d in layout.values() if d), 'FAIL' if problems else 'all identical'))
    return 1 if problems else 0


def main(argv):
    args = argv[1:]
    keep = None
    if len(args) == 3 and args[1] == '--keep':
        keep = args[2]
        args = args[:1]
    if len(args) != 1:
        sys.stderr.write('usage: gsf_differential.py LISTING_TOOL [--keep DIR]\n')
        return 64
    if keep:
        shutil.rmtree(keep, ignore_errors=True)
        os.makedirs(keep)
        return run(args[0], keep)
    with tempfile.TemporaryDirectory(prefix='varnex-gsf-') as work:
        return run(args[0], work)


if __name__ == '__main__':
    sys.exit(main(sys.argv))
