#!/usr/bin/env python3
"""varnex-cli driven end to end on backups written by `gsf createole`.

    cli_test.py VARNEX_CLI GROUP [unittest options]
    cli_test.py --groups

GROUP is one of the test classes below; ctest runs each as its own test. --groups lists them.
"""

import glob
import hashlib
import json
import os
import random
import re
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from test_groups import groups

from backup_fixture import (ARCHIVE, HIDDEN, READ_ONLY, SYSTEM, Patch, entry, filetime, filetime_json, filetime_text,
                            filetime_to_ns, header, make_backup, printable, rename_elements,
                            snapshot, write_compound, write_sparse_tables, ENDOFCHAIN)

CLI = None
SANITIZED = False  # the tool is built with AddressSanitizer
RNG = random.Random(20240612)
# Real-world compound files, brought into the project with their provenance.
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'corpus', 'real')


def rnd(n):
    return RNG.randbytes(n)


# The threads that write an extract's files, for every extract that names none: the suite runs
# its restores with several and again with one (VARNEX_TEST_JOBS, set by CMake).
JOBS = os.environ.get('VARNEX_TEST_JOBS')


def with_jobs(args):
    """`args` of the tool, with --jobs JOBS for an extract that names none."""
    args = list(args)
    if JOBS and args[:1] == ['extract'] and '--jobs' not in args:
        args[1:1] = ['--jobs', JOBS]
    return args


def run(*args, pre=None):
    """Runs the tool; `pre` is shell code run before it (limits, traps)."""
    cmd = [CLI] + with_jobs(args)
    if pre:
        cmd = ['bash', '-c', pre + '; exec "$0" "$@"'] + cmd
    return subprocess.run(cmd, capture_output=True, timeout=60)


def run_measured(*args):
    """Runs the tool as run() does; also gives its peak resident memory in bytes."""
    probe = ('import resource, subprocess, sys\n'
             'p = subprocess.run(sys.argv[1:], capture_output=True, timeout=60)\n'
             'sys.stdout.buffer.write(b"%d\\n" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss + p.stdout)\n'
             'sys.stderr.buffer.write(p.stderr)\n'
             'sys.exit(p.returncode)\n')
    proc = subprocess.run([sys.executable, '-c', probe, CLI] + list(args), capture_output=True, timeout=90)
    kib, _, out = proc.stdout.partition(b'\n')
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, proc.stderr), int(kib) * 1024


def text(b):
    return b.decode('utf-8', 'replace')


def stream_entries(data, wanted):
    """Where the directory entries of the streams whose names `wanted` takes lie in the file
    `data` (512-byte sectors), by name; the start sector is at offset 116 of each."""
    starts = {}
    for i in range(512, len(data) - 128, 128):
        length = struct.unpack_from('<H', data, i + 64)[0]
        name = data[i:i + max(length - 2, 0)].decode('utf-16-le', errors='replace')
        if data[i + 66] == 2 and wanted(name):
            starts[name] = i
    return starts


class CliCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix='varnex-cli-')
        cls.work = cls._tmp.name

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def fresh_dir(self, name):
        return tempfile.mkdtemp(prefix=name + '-', dir=self.work)

    def assertSummary(self, proc, restored, failed, skipped):
        lines = text(proc.stdout).splitlines()
        self.assertEqual(lines[-1:], ['%d restored, %d failed, %d skipped' % (restored, failed, skipped)],
                         text(proc.stderr))

    def assertReported(self, proc, backup, *pieces):
        """Some line on standard error names the backup file and holds every piece."""
        lines = text(proc.stderr).splitlines()
        self.assertTrue(any(backup in l and all(p in l for p in pieces) for l in lines),
                        'no line with %r in:\n%s' % (pieces, text(proc.stderr)))


# ---------------------------------------------------------------------------------------------
class RoundTrip(CliCase):
    """Entries of every size class, name and attribute come back exactly."""

    # (element path, header name, data, FILETIME, attributes)
    ENTRIES = [
        (('e_empty',), 'empty.bin', b'', filetime(1980, 1, 1), ARCHIVE),
        (('e_tiny',), 'hello world.txt', b'hello\n', filetime(2021, 3, 4, 5, 6, 7, 1234567), 0),
        (('e_mini',), 'mini.dat', rnd(3000), filetime(2001, 9, 9, 1, 46, 40), READ_ONLY),
        # Streams of 4095 and 4096 bytes, header included: the last in the mini stream and the
        # first in regular sectors.
        (('e_4095',), 'cut-1.dat', rnd(4095 - 16 - 2 * 9), filetime(1999, 12, 31, 23, 59, 59), ARCHIVE),
        (('e_4096',), 'cut.dat', rnd(4096 - 16 - 2 * 7), filetime(2000, 2, 29, 12), READ_ONLY | ARCHIVE),
        (('e_big',), 'big.bin', rnd(70001), filetime(2038, 1, 19, 3, 14, 8), HIDDEN | SYSTEM | ARCHIVE),
        (('e_mb',), 'Ñandú 😀.bin', rnd((1 << 20) + 13), filetime(2107, 12, 31, 23, 59, 59, 9999999),
         READ_ONLY | ARCHIVE | 0x80),
        (('e_long',), 'L' * 250 + '.txt', b'long name', filetime(2010, 10, 10), ARCHIVE),
        (('Docs', 'report'), 'report.pdf', rnd(5000), filetime(2015, 6, 30, 23, 59, 58), READ_ONLY | ARCHIVE),
        (('Docs', 'same.txt'), 'same.txt', b'element and entry share the name', filetime(2016, 1, 1), 0),
        (('Docs', 'Sub Dir é', 'u'), 'ünïcödé 日本.txt', rnd(12345), filetime(1985, 7, 13, 12, 0, 1), HIDDEN),
        (('Deep', 'L2', 'L3', 'd'), 'deep.txt', b'deep\n', filetime(1990, 1, 2, 3, 4, 5), ARCHIVE),
    ]
    FOLDERS = [('Docs',), ('Docs', 'Sub Dir é'), ('Empty',), ('Deep',), ('Deep', 'L2'), ('Deep', 'L2', 'L3')]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        layout = {f: None for f in cls.FOLDERS}
        for path, name, data, ft, attrs in cls.ENTRIES:
            layout[path] = entry(name, data, ft, attrs)
        cls.backup = make_backup(cls.work, os.path.join(cls.work, 'round trip.stg'), layout)

    def expected(self, within=()):
        """The restored tree: relative path -> None for a folder, or the entry. `within` (an
        element path, as one PATH argument) keeps what lies below it and the folders on the way."""
        tree = {}

        def add_folders(folder):
            for i in range(1, len(folder) + 1):
                tree[os.path.join(*folder[:i])] = None

        for f in self.FOLDERS:
            if f[:len(within)] == within:
                add_folders(f)
        for e in self.ENTRIES:
            if e[0][:len(within)] == within:
                add_folders(e[0][:-1])
                tree[os.path.join(*e[0][:-1], e[1])] = e
        return tree

    def assertRestored(self, out, expected, times=True):
        got = snapshot(out)
        self.assertEqual(sorted(got), sorted(expected))
        for rel, e in expected.items():
            with self.subTest(path=rel):
                if e is None:
                    self.assertEqual(got[rel][0], 'dir')
                    continue
                kind, mode, mtime_ns, data = got[rel]
                self.assertEqual(kind, 'file')
                self.assertTrue(data == e[2], 'content differs (%d bytes, %d expected)' % (len(data), len(e[2])))
                self.assertEqual(mode & 0o222 == 0, bool(e[4] & READ_ONLY), oct(mode))
                if times:
                    self.assertEqual(mtime_ns, filetime_to_ns(e[3]))
                else:
                    self.assertLess(abs(mtime_ns - time.time_ns()), 600 * 10 ** 9)

    def test_extract_everything(self):
        out = self.fresh_dir('all')
        proc = run('extract', self.backup, '-C', out)
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        self.assertSummary(proc, len(self.ENTRIES), 0, 0)
        self.assertEqual(proc.stderr, b'')
        self.assertRestored(out, self.expected())

    def test_no_times_and_quiet(self):
        out = self.fresh_dir('notimes')
        proc = run('extract', self.backup, '--no-times', '--quiet', '-C', out)
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        self.assertEqual(proc.stdout, b'')
        self.assertRestored(out, self.expected(), times=False)

    def test_paths(self):
        cases = [  # (PATH arguments, what they select)
            (['Docs/report'], [('Docs', 'report')]),
            (['/e_mb'], [('e_mb',)]),
            (['Docs/Sub Dir é'], [('Docs', 'Sub Dir é')]),
            (['/Deep/L2'], [('Deep', 'L2')]),
            (['Empty'], [('Empty',)]),
            (['e_tiny', 'Deep/L2/L3/d'], [('e_tiny',), ('Deep', 'L2', 'L3', 'd')]),
            (['/'], [()]),
        ]
        for paths, selections in cases:
            with self.subTest(paths=paths):
                out = self.fresh_dir('path')
                proc = run('extract', self.backup, '-C', out, *paths)
                self.assertEqual(proc.returncode, 0, text(proc.stderr))
                want = {}
                for s in selections:
                    want.update(self.expected(s))
                self.assertRestored(out, want)
        for missing in ['nothing', 'Docs/nothing', 'Docs/report/x', 'Empty/x']:
            with self.subTest(missing=missing):
                out = self.fresh_dir('missing')
                proc = run('extract', self.backup, '-C', out, missing)
                self.assertEqual(proc.returncode, 1)
                self.assertSummary(proc, 0, 1, 0)
                self.assertFalse([k for k, v in snapshot(out).items() if v[0] != 'dir'])

    def test_ls_json(self):
        for folder in [()] + self.FOLDERS:
            with self.subTest(folder='/'.join(folder)):
                proc = run('ls', '--json', self.backup, '/'.join(folder))
                self.assertEqual(proc.returncode, 0, text(proc.stderr))
                records = [json.loads(l) for l in text(proc.stdout).splitlines()]
                kinds = [r['kind'] for r in records]
                self.assertEqual(kinds, sorted(kinds, key=lambda k: k != 'folder'), 'folders come first')
                want = []
                for f in self.FOLDERS:
                    if len(f) == len(folder) + 1 and f[:-1] == folder:
                        want.append({'path': '/'.join(f), 'kind': 'folder', 'name': f[-1], 'element': f[-1],
                                     'size': 0, 'attributes': None})
                for path, name, data, ft, attrs in self.ENTRIES:
                    if path[:-1] == folder:
                        want.append({'path': '/'.join(path), 'kind': 'entry', 'name': name, 'element': path[-1],
                                     'size': len(data), 'mtime': filetime_json(ft), 'filetime': ft,
                                     'attributes': attrs})
                for r in records:
                    if r['kind'] == 'folder':
                        # gsf may or may not stamp its folders; the two fields must agree.
                        self.assertEqual(r.pop('mtime'), r['filetime'] and filetime_json(r['filetime']))
                        r.pop('filetime')
                key = lambda r: r['path']
                self.assertEqual(sorted(records, key=key), sorted(want, key=key))

    def test_ls_of_a_large_folder(self):
        # A large folder whose entries the file holds in another order than the folder lists them
        # (shorter names first), some outside the mini stream: each line in the folder's order,
        # with what its own header says.
        layout = {('F',): None}
        for i in range(4500):
            name = 'e%d.txt' % (i * 7919 % 4500)
            layout[('F', name)] = entry(name, b'x' * (5000 if i % 9 == 0 else i % 50), filetime(2020, 1, 1 + i % 28))
        layout[('F', 'not')] = b'no header here'
        layout[('F', 'odd')] = entry('other.txt', b'odd')
        backup = make_backup(self.work, os.path.join(self.work, 'large-folder.stg'), layout)
        order = text(run('ls', '--paths', backup, 'F').stdout).splitlines()
        self.assertEqual(len(order), 4502)
        proc = run('ls', backup, 'F')
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        lines = text(proc.stdout).splitlines()
        self.assertEqual(len(lines), len(order))
        for path, line in zip(order, lines):
            element = path.split('/', 1)[1]
            data = layout[('F', element)]
            if element == 'not':
                self.assertEqual(line.split()[0], str(len(data)))
                self.assertIn('not  (not a valid entry: ', line)
            elif element == 'odd':
                self.assertTrue(line.endswith('other.txt  (element odd)'), line)
            else:
                self.assertEqual(line.split()[0], str(len(data) - len(entry(element, b''))), line)
                self.assertTrue(line.endswith('  ' + element), line)
        records = [json.loads(l) for l in text(run('ls', '--json', backup, 'F').stdout).splitlines()]
        self.assertEqual(['F/' + r['element'] for r in records], order)

        # Two chains that share sectors: "aa", listed first, is pointed into the chain of
        # "zzzzzzzz" past its first sector. Opened as listed, "aa" takes the sectors (its header
        # is then what lies there) and "zzzzzzzz" still opens; opened in the order of the file,
        # "zzzzzzzz" would come first and "aa" not open at all.
        layout = {('F',): None, ('F', 'aa'): entry('aa', b'a' * 6000), ('F', 'zzzzzzzz'): entry('zzzzzzzz', b'z' * 20000)}
        for i in range(4500):
            layout[('F', 'e%d' % i)] = entry('e%d' % i, b'e')
        backup = make_backup(self.work, os.path.join(self.work, 'large-shared.stg'), layout)
        with open(backup, 'rb') as f:
            data = bytearray(f.read())
        starts = stream_entries(data, lambda name: name in ('aa', 'zzzzzzzz'))
        z = struct.unpack_from('<I', data, starts['zzzzzzzz'] + 116)[0]
        struct.pack_into('<I', data, starts['aa'] + 116, z + 1)
        with open(backup, 'wb') as f:
            f.write(data)
        lines = text(run('ls', backup, 'F').stdout).splitlines()
        self.assertIn('  aa  (not a valid entry: ', lines[0])
        self.assertTrue(lines[-1].endswith('  ---A  zzzzzzzz'), lines[-1])

    def test_ls_text_and_tree(self):
        proc = run('ls', self.backup)
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        lines = text(proc.stdout).splitlines()
        folders = [l for l in lines if l.rstrip().endswith('/')]
        self.assertEqual(sorted(l.split()[-1] for l in folders), ['Deep/', 'Docs/', 'Empty/'])
        self.assertEqual(lines[:3], folders)
        for path, name, data, ft, attrs in self.ENTRIES:
            if len(path) == 1:
                self.assertTrue(any(name in l and filetime_text(ft) in l and l.split()[0] == str(len(data))
                                    for l in lines), name)

        proc = run('tree', self.backup)
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        want = ['/  (root storage)'] + ['  ' * len(f) + f[-1] + '/  (storage)' for f in self.FOLDERS]
        want += ['  ' * len(p) + '%s  (stream, %d bytes)' % (p[-1], len(entry(n, d))) for p, n, d, _, _ in self.ENTRIES]
        self.assertEqual(sorted(text(proc.stdout).splitlines()), sorted(want))


# ---------------------------------------------------------------------------------------------
# Entry header names that must not become a file name. (element, name)
HOSTILE_ENTRY_NAMES = [
    ('h_dotdot', '..'),
    ('h_up', '../x'),
    ('h_slash', 'a/b'),
    ('h_abs', '/tmp/varnex-escape'),
    ('h_bslash', 'a\\b'),
    ('h_colon', 'c:x'),
    ('h_empty', ''),
    ('h_dot', '.'),
    ('h_nul', 'a\0b'),
    ('h_nuldots', '..\0x'),
    ('h_nulonly', '\0'),
]
# Folder element names that must not become a directory: (placeholder written by gsf, name).
HOSTILE_FOLDER_NAMES = [
    ('PDOTDOT', '..'),
    ('PDOT', '.'),
    ('PEMPTY', ''),
    ('PSLASH', 'a/b'),
    ('PABS', '/tmp'),
    ('PBSLASH', '..\\..'),
    ('PCOLON', 'c:'),
    ('PNULFIRST', '\0..'),
]


class HugeFolder(CliCase):
    """One folder of more streams than ls reads at a time (varnex-gen writes it, its streams in
    another order than the folder lists them)."""
    ENTRIES = 140_000

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.backup = os.path.join(cls.work, 'huge.stg')
        subprocess.run([os.environ['VARNEX_GEN'], 'backup', cls.backup, '--entries', str(cls.ENTRIES), '--folders', '0',
                        '--each', '16'], check=True, stdout=subprocess.DEVNULL, timeout=60)

    def assertSameNames(self, got, want):
        # The first difference, not a diff of 140,000 lines.
        self.assertEqual(len(got), len(want))
        at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), None)
        self.assertIsNone(at, at is not None and 'line %d: %r, not %r' % (at, got[at], want[at]))

    def test_every_stream_once_in_the_folders_order(self):
        # tree lists the folder without opening a stream: ls must give the same names, in order.
        tree = text(run('tree', self.backup).stdout).splitlines()[1:]
        names = [l.strip().rsplit('  (stream, ', 1)[0] for l in tree]
        self.assertEqual(len(names), self.ENTRIES)
        self.assertSameNames(text(run('ls', '--paths', self.backup).stdout).splitlines(), names)
        proc = run('ls', self.backup)
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        lines = text(proc.stdout).splitlines()
        self.assertSameNames([l[43:] for l in lines], names)  # after size, time and attributes
        self.assertTrue(all(l.split()[0] == '16' for l in lines))
        records = [json.loads(l) for l in text(run('ls', '--json', self.backup).stdout).splitlines()]
        self.assertSameNames([r['element'] for r in records], names)
        self.assertEqual({(r['kind'], r['size']) for r in records}, {('entry', 16)})
        self.assertEqual([r['mtime'][:4] for r in records], [l.split()[1][:4] for l in lines])

    def test_shared_sectors_past_the_first_batch(self):
        # Two small streams far past the first batch: the one listed first is pointed into the
        # chain of one listed later whose data lies earlier in the file, past its first sector.
        # Opened as listed, the first takes those sectors (its header is then what lies there)
        # and the other still opens; opened in the order of the file, the other would take them
        # all and the first not open at all.
        backup = os.path.join(self.work, 'huge-shared.stg')
        subprocess.run([os.environ['VARNEX_GEN'], 'backup', backup, '--entries', str(self.ENTRIES), '--folders', '0',
                        '--median', '400'], check=True, stdout=subprocess.DEVNULL, timeout=60)
        names = text(run('ls', '--paths', backup).stdout).splitlines()
        with open(backup, 'rb') as f:
            data = bytearray(f.read())
        # The directory entries of the streams listed late, by name (as stream_entries finds them,
        # a slot of 128 bytes at a time, but in one pass of struct's over the whole file).
        late = {(n.encode('utf-16-le') + b'\0\0').ljust(64, b'\0'): n for n in names[135_000:]}
        entries = {}
        for k, (name, kind) in enumerate(struct.iter_unpack('<64s2xB61x', memoryview(data)[512:512 + (len(data) - 512) // 128 * 128])):
            if kind == 2 and name in late:
                entries[late[name]] = 512 + 128 * k
        start = {n: struct.unpack_from('<I', data, at + 116)[0] for n, at in entries.items()}
        size = {n: struct.unpack_from('<Q', data, at + 120)[0] for n, at in entries.items()}
        first = next(n for n in names[135_000:] if 64 < size[n] < 2000)
        other = next(n for n in names[names.index(first) + 1:]
                     if start[n] < start[first] and size[first] + 64 < size[n] < 4096)
        struct.pack_into('<I', data, entries[first] + 116, start[other] + 1)
        with open(backup, 'wb') as f:
            f.write(data)
        lines = text(run('ls', backup).stdout).splitlines()
        self.assertEqual(len(lines), self.ENTRIES)
        self.assertIn('  %s  (not a valid entry: ' % first, lines[names.index(first)])
        self.assertTrue(lines[names.index(other)].endswith('  ' + other), lines[names.index(other)])


class HostileNames(CliCase):
    """Nothing from a backup is written outside the target folder, whatever its names say."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        layout = {('ok',): entry('fine.txt', b'fine'), ('sub',): None, ('sub', 'ok'): entry('fine.txt', b'fine too')}
        for element, name in HOSTILE_ENTRY_NAMES:
            layout[(element,)] = entry(name, b'hostile ' + element.encode())
            layout[('sub', element)] = entry(name, b'hostile sub/' + element.encode())
        renames = {}
        for placeholder, name in HOSTILE_FOLDER_NAMES:
            layout[(placeholder,)] = None
            layout[(placeholder, 'inner')] = entry('inner.txt', b'inside a hostile folder')
            layout[(placeholder, 'deeper', 'inner')] = entry('inner.txt', b'deeper')
            renames[placeholder] = name
        # One level down, ".." would lead back into the target folder itself.
        layout[('sub', 'PSUBUP')] = None
        layout[('sub', 'PSUBUP', 'inner')] = entry('leaked.txt', b'sub/../leaked.txt')
        renames['PSUBUP'] = '..'
        # A zero unit inside a folder name: opened by the name it is listed under, it would be
        # taken for "ok".
        layout[('PNULMID',)] = None
        layout[('PNULMID', 'inner')] = entry('inner.txt', b'inside a folder with a zero unit')
        renames['PNULMID'] = 'ok\0x'
        cls.backup = make_backup(cls.work, os.path.join(cls.work, 'hostile.stg'), layout)
        rename_elements(cls.backup, renames)
        cls.sound = make_backup(cls.work, os.path.join(cls.work, 'sound.stg'),
                                {('ok',): entry('fine.txt', b'fine'), ('sub',): None,
                                 ('sub', 'ok'): entry('fine.txt', b'fine too')})

    def sandbox(self):
        """A parent folder with the target folder and neighbours that must stay untouched."""
        top = self.fresh_dir('sandbox')
        out = os.path.join(top, 'out')
        os.mkdir(out)
        os.mkdir(os.path.join(top, 'outside'))
        with open(os.path.join(top, 'victim.txt'), 'wb') as f:
            f.write(b'victim')
        return top, out

    def assertOnlyInOut(self, top, before, want_out):
        after = snapshot(top)
        outside = {k: v for k, v in after.items() if not k.startswith('out' + os.sep) and k != 'out'}
        self.assertEqual(outside, {k: v for k, v in before.items() if k != 'out'})
        inside = {k[4:]: v for k, v in after.items() if k.startswith('out' + os.sep)}
        self.assertEqual({k: (v[0], v[3] if v[0] == 'file' else None) for k, v in inside.items()}, want_out)

    def test_manifest_has_a_record_for_every_element_refused(self):
        """The manifest names what was not restored too: each refused folder, and each entry lost
        with it, with its element and size, also below a folder refused for a zero unit."""
        _, out = self.sandbox()
        manifest = os.path.join(self.fresh_dir('manifest'), 'm.jsonl')
        proc = run('extract', self.backup, '-C', out, '--manifest', manifest)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        with open(manifest, encoding='utf-8') as f:
            records = {r['path']: r for r in map(json.loads, f)}
        for _, name in HOSTILE_FOLDER_NAMES + [(None, 'ok\0x')]:
            folder = printable(name)
            with self.subTest(folder=folder):
                self.assertEqual(records[folder]['outcome'], 'failed', records.get(folder))
                self.assertIn('refused', records[folder]['message'])
                inner = records[folder + '/inner']
                self.assertEqual((inner['outcome'], inner['element'], inner['name'], inner['size']),
                                 ('failed', 'inner', 'inner.txt', len(b'inside a hostile folder') if '\0' not in name[1:]
                                  else len(b'inside a folder with a zero unit')))

    def test_extract_everything(self):
        top, out = self.sandbox()
        before = snapshot(top)
        proc = run('extract', self.backup, '-C', out)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        # A refused folder counts by the entries lost with it (two in each, one in sub/..), also
        # one whose name holds a zero unit: its entries are gone through, and each is reported.
        lost = 2 * len(HOSTILE_FOLDER_NAMES) + 1 + 1
        self.assertSummary(proc, 2, 2 * len(HOSTILE_ENTRY_NAMES) + lost, 0)
        self.assertOnlyInOut(top, before, {'fine.txt': ('file', b'fine'), 'sub': ('dir', None),
                                           os.path.join('sub', 'fine.txt'): ('file', b'fine too')})
        for element, name in HOSTILE_ENTRY_NAMES:
            for path in [element, 'sub/' + element]:
                with self.subTest(path=path):
                    self.assertReported(proc, self.backup, path + ':', '"%s"' % printable(name))
        # Folder names are judged on every stored unit: a zero unit inside is refused too.
        for _, name in HOSTILE_FOLDER_NAMES + [(None, '..'), (None, 'ok\0x')]:
            with self.subTest(folder=name):
                self.assertReported(proc, self.backup, 'folder "%s" refused' % printable(name))

    def test_ls_json_quotes_names_exactly(self):
        proc = run('ls', '--json', self.backup, 'sub')
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        names = {r['element']: r['name'] for r in map(json.loads, text(proc.stdout).splitlines())}
        for element, name in HOSTILE_ENTRY_NAMES:
            self.assertEqual(names.get(element), name, element)

    def test_paths_naming_hostile_elements(self):
        for path in ['h_dotdot', 'h_up', 'sub/h_up', 'sub/h_abs', 'h_nul', '..', '../inner', '../deeper/inner',
                     'sub/..', 'sub/../inner', '/tmp/inner', '../../x', '.', './ok']:
            with self.subTest(path=path):
                top, out = self.sandbox()
                before = snapshot(top)
                proc = run('extract', self.backup, '-C', out, path)
                self.assertEqual(proc.returncode, 1, text(proc.stderr))
                # A refused folder: each of the two entries in it counts.
                self.assertSummary(proc, 0, 2 if path in ('..', '.') else 1, 0)
                # Folders of sound names on the way may be made; no file anywhere.
                after = snapshot(top)
                self.assertEqual({k: v for k, v in after.items() if not k.startswith('out')},
                                 {k: v for k, v in before.items() if not k.startswith('out')})
                self.assertEqual([k for k, v in after.items() if k.startswith('out' + os.sep)], 
                                 ['out' + os.sep + 'sub'] if path.startswith('sub/') else [])

    def test_links_in_the_target(self):
        # (link inside out, where it points, extract options, exit status)
        cases = [
            ('sub', '../outside', [], 1),
            ('sub', '../outside', ['--overwrite=always'], 1),
            ('fine.txt', '../victim.txt', [], 1),
            ('fine.txt', '../victim.txt', ['--overwrite=always'], 0),
        ]
        for link, target, options, status in cases:
            with self.subTest(link=link, options=options):
                top, out = self.sandbox()
                os.symlink(target, os.path.join(out, link))
                before = snapshot(top)
                proc = run('extract', self.sound, '-C', out, *options)
                self.assertEqual(proc.returncode, status, text(proc.stderr))
                after = snapshot(top)
                self.assertEqual({k: v for k, v in after.items() if not k.startswith('out')},
                                 {k: v for k, v in before.items() if not k.startswith('out')})
                replaced = status == 0
                self.assertEqual(after[os.path.join('out', link)][0], 'file' if replaced else 'link')
                if replaced:
                    self.assertEqual(after[os.path.join('out', link)][3], b'fine')


# ---------------------------------------------------------------------------------------------
# Streams whose header fails: (element, stream bytes, why in words)
INVALID_STREAMS = [
    ('empty', b'', 'shorter'),
    ('five', b'12345', 'shorter'),
    ('fifteen', bytes(15), 'shorter'),
    ('time_zero', header('t0.txt', 0, 0) + b'data', 'outside'),
    ('time_1979', header('t1979.txt', filetime(1979, 12, 31, 23, 59, 59, 9999999), 0) + b'data', 'outside'),
    ('time_2108', header('t2108.txt', filetime(2108, 1, 1), 0) + b'data', 'outside'),
    ('time_max', header('tmax.txt', 2 ** 64 - 1, 0) + b'data', 'outside'),
    ('len_261', header('x' * 261, filetime(2000, 1, 1), 0) + b'data', '261'),
    ('len_huge', header('x', filetime(2000, 1, 1), 0, name_units=0xFFFFFFFF) + b'data', '4294967295'),
    ('cut_name', header('abc', filetime(2000, 1, 1), 0, name_units=10), 'inside the entry name'),
]


class InvalidStreamsAndExitCodes(CliCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        layout = {('invalid',): None, ('failing',): None}
        for element, raw, _ in INVALID_STREAMS:
            layout[('invalid', element)] = raw
        # Sound entries at the edges of the header's rules.
        layout[('invalid', 'first')] = entry('1980.txt', b'first', filetime(1980, 1, 1))
        layout[('invalid', 'last')] = entry('2107.txt', b'last', filetime(2107, 12, 31, 23, 59, 59, 9999999))
        # Entries, so not skipped, but no file can be made of them here.
        layout[('failing', 'len_260')] = entry('n' * 260, b'longest name the header allows')
        layout[('failing', 'exact16')] = header('', filetime(2000, 1, 1), 0)
        cls.backup = make_backup(cls.work, os.path.join(cls.work, 'invalid.stg'), layout)
        cls.layout = layout

        with open(cls.backup, 'rb') as f:
            whole = f.read()
        cls.others = {}
        for name, data in [('not a compound file.txt', b'just some text\n' * 100), ('empty.stg', b''),
                           ('truncated.stg', whole[:len(whole) // 2]), ('header only.stg', whole[:512])]:
            path = os.path.join(cls.work, name)
            with open(path, 'wb') as f:
                f.write(data)
            cls.others[name] = path
        cls.others['missing.stg'] = os.path.join(cls.work, 'missing.stg')

        # For cat: a folder whose name is empty, reached through "a//b".
        cls.odd = make_backup(cls.work, os.path.join(cls.work, 'odd.stg'),
                              {('a',): None, ('a', 'EMPTYNAME'): None, ('a', 'EMPTYNAME', 'b'): b'under an empty name',
                               ('a', 'b'): b'plain a/b', ('x',): b'root x'})
        rename_elements(cls.odd, {'EMPTYNAME': ''})

    def test_invalid_streams_are_skipped(self):
        cases = [  # (PATH arguments, status, restored, failed, skipped)
            (['invalid'], 1, 2, 0, len(INVALID_STREAMS)),
            ([], 1, 2, 2, len(INVALID_STREAMS)),
            (['invalid/five'], 1, 0, 1, 0),  # asked for by name: a failure, not a skip
        ]
        for paths, status, restored, failed, skipped in cases:
            with self.subTest(paths=paths):
                out = self.fresh_dir('invalid')
                proc = run('extract', self.backup, '-C', out, *paths)
                self.assertEqual(proc.returncode, status, text(proc.stderr))
                self.assertSummary(proc, restored, failed, skipped)
                files = sorted(os.path.basename(k) for k, v in snapshot(out).items() if v[0] == 'file')
                self.assertEqual(files, ['1980.txt', '2107.txt'] if restored else [])
                if skipped:
                    for element, _, why in INVALID_STREAMS:
                        self.assertReported(proc, self.backup, 'invalid/' + element + ':', why)
                    # How many were left behind, and how many --salvage would restore.
                    self.assertReported(proc, self.backup, '%d streams were not restored' % skipped,
                                        '--salvage restores the 4 ')
        out = self.fresh_dir('quiet')
        proc = run('extract', self.backup, '--quiet', '-C', out, 'invalid')
        self.assertEqual((proc.returncode, proc.stdout), (1, b''))
        self.assertEqual(len(text(proc.stderr).splitlines()), 1, text(proc.stderr))
        self.assertReported(proc, self.backup, '%d streams were not restored' % len(INVALID_STREAMS))

    def test_salvage(self):
        timeless = {'time_zero': 't0.txt', 'time_1979': 't1979.txt', 'time_2108': 't2108.txt', 'time_max': 'tmax.txt'}
        out = self.fresh_dir('salvage')
        started = time.time_ns()
        proc = run('extract', self.backup, '--salvage', '-C', out, 'invalid')
        # The rest is still not restored.
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        self.assertSummary(proc, 2 + len(timeless), 0, len(INVALID_STREAMS) - len(timeless))
        got = snapshot(os.path.join(out, 'invalid'))
        self.assertEqual(sorted(got), sorted(['1980.txt', '2107.txt'] + list(timeless.values())))
        for element, name in timeless.items():
            with self.subTest(element=element):
                self.assertEqual(got[name][3], b'data')
                self.assertGreaterEqual(got[name][2], started - 2 * 10 ** 9, 'no time of its own')
                self.assertReported(proc, self.backup, 'invalid/%s:' % element, 'warning', '"%s"' % name,
                                    'without its time', 'outside')
        # Asked for by name, too.
        out = self.fresh_dir('salvage-one')
        proc = run('extract', self.backup, '--salvage', '-C', out, 'invalid/time_max')
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        self.assertEqual(snapshot(out)[os.path.join('invalid', 'tmax.txt')][3], b'data')

        # ls and check say where --salvage would help, and only there.
        lines = text(run('ls', self.backup, 'invalid').stdout).splitlines()
        records = {r['element']: r for r in map(json.loads, text(run('ls', '--json', self.backup, 'invalid').stdout).splitlines())}
        checked = text(run('check', self.backup).stdout).splitlines()
        for element, _, _ in INVALID_STREAMS:
            with self.subTest(element=element):
                helps = element in timeless
                self.assertEqual(['--salvage' in l for l in lines if re.search(r'\s%s\s' % element, l)], [helps])
                self.assertEqual('--salvage' in records[element]['problem'], helps)
                self.assertEqual(['--salvage' in l for l in checked if l.startswith('invalid/%s:' % element)], [helps])

    def test_failing_entries(self):
        out = self.fresh_dir('failing')
        proc = run('extract', self.backup, '-C', out, 'failing')
        self.assertEqual(proc.returncode, 1)
        self.assertSummary(proc, 0, 2, 0)
        self.assertReported(proc, self.backup, 'failing/len_260:', '"' + 'n' * 260 + '"')
        # An empty name is written \e, as in a path.
        self.assertReported(proc, self.backup, 'failing/exact16:', '"\\e"', 'empty')
        self.assertEqual({k: v[0] for k, v in snapshot(out).items()}, {'failing': 'dir'})

    def test_ls_json_of_streams(self):
        proc = run('ls', '--json', self.backup, 'invalid')
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        records = {r['element']: r for r in map(json.loads, text(proc.stdout).splitlines())}
        for element, raw, _ in INVALID_STREAMS:
            with self.subTest(element=element):
                r = records[element]
                self.assertEqual((r['kind'], r['path'], r['name'], r['size'], r['mtime'], r['filetime'],
                                  r['attributes']),
                                 ('stream', 'invalid/' + element, element, len(raw), None, None, None))
        for element in ['first', 'last']:
            self.assertEqual(records[element]['kind'], 'entry')
        proc = run('ls', '--json', self.backup, 'failing')
        records = {r['element']: r for r in map(json.loads, text(proc.stdout).splitlines())}
        self.assertEqual((records['len_260']['name'], records['exact16']['name'], records['exact16']['size']),
                         ('n' * 260, '', 0))

    def test_exit_codes(self):
        f, o = self.backup, self.others
        cases = [  # (arguments, status)
            ([], 2), (['bogus', f], 2), (['ls'], 2), (['ls', f, 'invalid', 'more'], 2), (['extract'], 2),
            (['extract', f, '--overwrite=sometimes'], 2), (['extract', f, '--frobnicate'], 2), (['cat', f], 2),
            (['cat', f, 'a', 'b'], 2), (['check'], 2), (['check', f, f], 2), (['tree'], 2),
            (['ls', '--bogus', f], 2), (['tree', '--bogus', f], 2), (['cat', '-x', f, 'invalid/five'], 2),
            (['check', '--bogus', f], 2), (['extract', f, '-C'], 2),
            (['tree', f, f], 2), (['--bogus'], 2),
            (['ls', f], 0), (['ls', f, 'invalid'], 0), (['tree', f], 0), (['cat', '--raw', f, 'invalid/five'], 0),
            (['cat', f, 'invalid/five'], 1),  # no entry: its contents are not there to give
            (['ls', f, 'nothing'], 1), (['ls', f, 'invalid/five'], 1), (['cat', f, 'nothing'], 1),
            (['cat', f, 'invalid'], 1), (['cat', f, 'nothing/five'], 1),
            (['extract', f, '-C', os.path.join(f, 'under a file')], 1),
        ]
        for path in o.values():
            for command in [['ls'], ['tree'], ['check'], ['extract', '-C', self.work], ['cat', None]]:
                args = [a if a else 'x' for a in command]
                args.insert(1, path)
                cases.append((args, 3))
        for args, status in cases:
            with self.subTest(args=[os.path.basename(a) for a in args]):
                before = snapshot(self.work) if args[:1] == ['extract'] else None
                proc = run(*args)
                self.assertEqual(proc.returncode, status, text(proc.stderr))
                if status == 3:
                    # One line that names the file and says what is wrong in words.
                    lines = text(proc.stderr).splitlines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn(args[1], lines[0])
                    self.assertRegex(lines[0], r': [a-z]+ [a-z]+')
                    self.assertEqual(proc.stdout, b'')
                if before is not None:
                    self.assertEqual(snapshot(self.work), before)
                if status == 1:
                    # One line naming the file (or the target folder) and what is wrong.
                    lines = text(proc.stderr).splitlines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn(args[-1] if args[-2] == '-C' else f, lines[0])
                    self.assertRegex(lines[0], r': [a-z]+ [a-z]+')

    def test_cat(self):
        cases = [  # (PATH, bytes or None for a failure)
            ('a//b', b'under an empty name'),
            ('a/b', b'plain a/b'),
            ('/x', b'root x'),
            ('x', b'root x'),
            ('a/', None),  # an empty stream name, not the folder
            ('a//', None),
            ('//x', None),
            ('a', None),
        ]
        for path, want in cases:
            with self.subTest(path=path):
                proc = run('cat', '--raw', self.odd, path)
                self.assertEqual(proc.returncode, 0 if want is not None else 1, text(proc.stderr))
                self.assertEqual(proc.stdout, want or b'')
        raw = self.layout[('invalid', 'cut_name')]
        self.assertEqual(run('cat', '--raw', self.backup, 'invalid/cut_name').stdout, raw)
        proc = run('cat', '--raw', self.backup, 'invalid/first')
        self.assertEqual(proc.stdout, self.layout[('invalid', 'first')], 'cat --raw gives the header too')


class ZeroUnitNames(CliCase):
    """An element whose name holds a zero unit is named as it is printed, \\x00 for the unit, and
    every command reaches it by that name: not the element whose name ends where the zero is."""

    DATA = b'behind a zero unit'
    RAW = b'raw bytes, no entry header'
    OTHER = b'the element a lookup stopping at the zero finds'

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.layout = {
            ('sub',): None,
            ('sub', 'PNUL1'): entry('nm.txt', cls.DATA),
            ('sub', 'n'): entry('n.txt', cls.OTHER),
            # The entry's own name holds the zero: no file can have it.
            ('sub', 'PNUL2'): entry('q\0r.txt', b'refused'),
            ('PNUL3',): cls.RAW,
            ('r',): b'not it',
            ('PDIR',): None,
            ('PDIR', 'inner'): entry('inner.txt', b'inside'),
            ('d',): None,
        }
        cls.backup = make_backup(cls.work, os.path.join(cls.work, 'zero.stg'), cls.layout)
        rename_elements(cls.backup, {'PNUL1': 'n\0m', 'PNUL2': 'q\0r', 'PNUL3': 'r\0w', 'PDIR': 'd\0e'})

    def test_cat_reads_the_element_named(self):
        for path, want in [('sub/n\\x00m', self.layout[('sub', 'PNUL1')]), ('/r\\x00w', self.RAW),
                           ('d\\x00e/inner', self.layout[('PDIR', 'inner')])]:
            with self.subTest(path=path):
                proc = run('cat', '--raw', self.backup, path)
                self.assertEqual((proc.returncode, proc.stdout), (0, want), text(proc.stderr))

    def test_ls_prints_the_unit_and_takes_it_back(self):
        proc = run('ls', self.backup, 'sub')
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        self.assertIn('nm.txt  (element n\\x00m)', text(proc.stdout))
        for path in ['d\\x00e', 'd\\x00e/']:
            with self.subTest(path=path):
                proc = run('ls', self.backup, path)
                self.assertEqual(proc.returncode, 0, text(proc.stderr))
                self.assertEqual([l.split(None, 4)[-1] for l in text(proc.stdout).splitlines()],
                                 ['inner.txt  (element inner)'])

    def test_extract_and_verify_reach_it(self):
        for path, restored, failed, files in [
                ('sub', 2, 1, {'sub/nm.txt': self.DATA, 'sub/n.txt': self.OTHER}),
                ('sub/n\\x00m', 1, 0, {'sub/nm.txt': self.DATA}),
                ('sub/q\\x00r', 0, 1, {})]:
            with self.subTest(path=path):
                out = self.fresh_dir('zero')
                proc = run('extract', self.backup, '-C', out, path)
                self.assertSummary(proc, restored, failed, 0)
                got = {k.replace(os.sep, '/'): v[3] for k, v in snapshot(out).items() if v[0] == 'file'}
                self.assertEqual(got, files)
                if failed:
                    # Refused as a file name, the element named as it is printed.
                    self.assertReported(proc, self.backup, 'sub/q\\x00r:', 'zero')
                proc = run('verify', self.backup, '-C', out, path)
                self.assertEqual(text(proc.stdout).splitlines()[-1:],
                                 ['%d match, 0 differ, %d failed, 0 skipped' % (restored, failed)], text(proc.stderr))

    def test_check_names_each_element_as_printed(self):
        proc = run('check', self.backup)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        lines = text(proc.stdout).splitlines()
        self.assertTrue(any(l.startswith('sub/q\\x00r: ') and 'zero' in l for l in lines), lines)
        self.assertTrue(any(l.startswith('r\\x00w: not a valid backup entry') for l in lines), lines)
        self.assertFalse(any('n\\x00m' in l for l in lines), lines)


# ---------------------------------------------------------------------------------------------
class Overwrite(CliCase):
    # element -> (name, data, FILETIME, attributes)
    ENTRIES = {
        'small': ('small.txt', rnd(3000), filetime(2011, 11, 11, 11, 11, 11), 0),  # in the mini stream
        'big': ('big.bin', rnd(1 << 20), filetime(2012, 12, 12, 12, 12, 12), 0),  # in regular sectors
        'ro': ('ro.txt', b'read-only entry', filetime(2013, 1, 1), READ_ONLY),
    }
    DATA = {name: data for name, data, _, _ in ENTRIES.values()}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        layout = {(element,): entry(*e) for element, e in cls.ENTRIES.items()}
        layout.update({('dups',): None,
                       ('dups', 'one'): entry('dup.txt', b'first copy'),
                       ('dups', 'two'): entry('dup.txt', b'second copy'),
                       ('dups', 'other'): entry('other.txt', b'other')})
        cls.backup = make_backup(cls.work, os.path.join(cls.work, 'overwrite.stg'), layout)

    def with_old_files(self, names, read_only=False):
        out = self.fresh_dir('old')
        for n in names:
            p = os.path.join(out, n)
            with open(p, 'wb') as f:
                f.write(b'OLD ' + n.encode())
            os.utime(p, ns=(10 ** 18, 10 ** 18))
            if read_only:
                os.chmod(p, 0o444)
        return out

    def test_never(self):
        for options in [[], ['--overwrite=never']]:
            with self.subTest(options=options):
                out = self.with_old_files(['small.txt', 'big.bin'])
                before = snapshot(out)
                proc = run('extract', self.backup, '-C', out, *options, 'small', 'big', 'ro')
                self.assertEqual(proc.returncode, 1)
                self.assertSummary(proc, 1, 2, 0)
                self.assertReported(proc, self.backup, 'small:', '"small.txt"', 'exists')
                after = snapshot(out)
                self.assertEqual(after.pop('ro.txt')[3], self.DATA['ro.txt'])
                self.assertEqual(after, before)

    def test_always(self):
        for read_only in [False, True]:
            with self.subTest(read_only_old_files=read_only):
                out = self.with_old_files(['small.txt', 'big.bin', 'ro.txt'], read_only)
                os.chmod(os.path.join(out, 'big.bin'), 0o400 if read_only else 0o600)
                old_modes = {k: v[1] & 0o7777 for k, v in snapshot(out).items()}
                proc = run('extract', self.backup, '-C', out, '--overwrite=always', 'small', 'big', 'ro')
                self.assertEqual(proc.returncode, 0, text(proc.stderr))
                after = snapshot(out)
                self.assertEqual(sorted(after), ['big.bin', 'ro.txt', 'small.txt'])
                for name, (_, mode, mtime_ns, data) in after.items():
                    self.assertEqual(data, self.DATA[name])
                    # The old file's permission bits stay, without write permission for a
                    # read-only entry.
                    want = old_modes[name] & ~0o222 if name == 'ro.txt' else old_modes[name]
                    self.assertEqual(oct(mode & 0o7777), oct(want), name)
                self.assertEqual(after['big.bin'][2], filetime_to_ns(self.ENTRIES['big'][2]))
        out = self.fresh_dir('folder')
        os.mkdir(os.path.join(out, 'small.txt'))
        proc = run('extract', self.backup, '-C', out, '--overwrite=always', 'small')
        self.assertEqual(proc.returncode, 1)
        self.assertEqual({k: v[0] for k, v in snapshot(out).items()}, {'small.txt': 'dir'})

    def test_failure_while_writing_keeps_old_file(self):
        # The file size limit makes the write fail part way: the tool ignores SIGXFSZ, so that
        # write() fails like on a full disk instead of the signal ending the program.
        cases = [  # (PATH, limit in KiB, overwrite, old file present)
            ('big', 8, 'always', True),    # copied from the file's sectors
            ('small', 1, 'always', True),  # read through the mini stream
            ('big', 8, 'never', False),
            ('small', 1, 'never', False),
        ]
        for path, kib, overwrite, old in cases:
            with self.subTest(path=path, overwrite=overwrite):
                name = self.ENTRIES[path][0]
                out = self.with_old_files([name] if old else [])
                before = snapshot(out)
                proc = run('extract', self.backup, '-C', out, '--overwrite=' + overwrite, path,
                           pre='ulimit -f %d' % kib)
                self.assertEqual(proc.returncode, 1, text(proc.stderr))
                self.assertSummary(proc, 0, 1, 0)
                self.assertReported(proc, self.backup, path + ':', '"%s"' % name, 'write failed')
                # The old file as it was, and no partial file or temporary beside it.
                self.assertEqual(snapshot(out), before)

    def test_same_name_twice_in_a_folder(self):
        order = [json.loads(l)['element'] for l in text(run('ls', '--json', self.backup, 'dups').stdout).splitlines()]
        first, second = [e for e in order if e in ('one', 'two')]
        for options in [[], ['--overwrite=always']]:
            with self.subTest(options=options):
                out = self.fresh_dir('dups')
                proc = run('extract', self.backup, '-C', out, *options, 'dups')
                self.assertEqual(proc.returncode, 1)
                self.assertSummary(proc, 2, 1, 0)
                self.assertReported(proc, self.backup, 'dups/' + second + ':', '"dup.txt"', 'same name')
                got = snapshot(out)
                self.assertEqual(got[os.path.join('dups', 'dup.txt')][3],
                                 b'first copy' if first == 'one' else b'second copy')
                self.assertEqual(sorted(got), ['dups', os.path.join('dups', 'dup.txt'), os.path.join('dups', 'other.txt')])


# ---------------------------------------------------------------------------------------------
class Check(CliCase):
    def test_sound_backup(self):
        backup = make_backup(self.work, os.path.join(self.work, 'sound.stg'),
                             {('a',): entry('a.txt', rnd(100)), ('F',): None, ('F', 'b'): entry('b.txt', rnd(5000)),
                              ('F', 'G'): None, ('F', 'G', 'c'): entry('c.txt', rnd(300000)), ('E',): None})
        proc = run('check', backup)
        self.assertEqual((proc.returncode, proc.stdout), (0, b''), text(proc.stderr))

    def test_problems_listed(self):
        backup = make_backup(self.work, os.path.join(self.work, 'problems.stg'), {
            ('ok',): entry('ok.txt', b'ok'),
            ('bad',): b'short',
            ('late',): header('late.txt', filetime(2200, 1, 1), 0) + b'x',
            ('up',): entry('..', b'climbs'),
            ('slash',): entry('x/y', b'slash'),
            ('F',): None,
            ('F', 'one'): entry('dup.txt', b'1'),
            ('F', 'two'): entry('dup.txt', b'2'),
            ('F', 'fine'): entry('fine.txt', b'fine'),
            ('PDOTDOT',): None,
            ('PDOTDOT', 'in'): entry('in.txt', b'in'),
        })
        rename_elements(backup, {'PDOTDOT': '..'})
        proc = run('check', backup)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        lines = text(proc.stdout).splitlines()
        paths = sorted(l.split(': ', 1)[0] for l in lines)
        self.assertEqual(len(paths), 6, lines)
        self.assertEqual([p for p in paths if p not in ('F/one', 'F/two')], ['..', 'bad', 'late', 'slash', 'up'])
        words = {l.split(': ', 1)[0]: l.split(': ', 1)[1] for l in lines}
        self.assertIn('shorter', words['bad'])
        self.assertIn('outside', words['late'])
        self.assertIn('".."', words['up'])
        self.assertIn('"x\\/y"', words['slash'])
        self.assertIn('"dup.txt"', words.get('F/two', words.get('F/one', '')))

    def test_problems_in_the_order_folders_list_them(self):
        # A sound container: streams are read in the order their data lies in the file, which is
        # not the order a folder lists them in (shorter names first), yet their problems come in
        # the folder's order, with those of a folder listed between them in their place; a name
        # repeated in a header is found either way round, whichever is read first.
        backup = make_backup(self.work, os.path.join(self.work, 'order.stg'), {
            ('aaaa',): b'junk' * 300, ('q',): b'no', ('zzz',): entry('x/y', b'slash'),
            ('F',): None, ('F', 'bad'): b'nope',
            # Small streams lie in the mini stream and are read before the others.
            ('mm',): entry('dup.txt', b'1'), ('bbbbb',): entry('dup.txt', b'2' * 5000),
            ('nn',): entry('dup2.txt', b'3' * 5000), ('ccccc',): entry('dup2.txt', b'4'),
            ('ok',): entry('ok', b'ok'),
        })
        proc = run('check', backup)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        lines = text(proc.stdout).splitlines()
        self.assertEqual([l.split(': ', 1)[0] for l in lines], ['F/bad', 'q', 'zzz', 'aaaa', 'bbbbb', 'ccccc'], lines)
        self.assertIn('"x\\/y" cannot be restored', lines[2])
        self.assertIn('another entry of this folder has the name "dup.txt"', lines[-2])
        self.assertIn('another entry of this folder has the name "dup2.txt"', lines[-1])

    def test_streams_sharing_sectors(self):
        # Every stream but the first is pointed at the first one's chain: the container check
        # reports each, and their data is not read again and again.
        layout = {('s%02d' % i,): entry('f%02d.bin' % i, rnd(20000)) for i in range(8)}
        backup = make_backup(self.work, os.path.join(self.work, 'shared.stg'), layout)
        with open(backup, 'rb') as f:
            data = bytearray(f.read())
        starts = stream_entries(data, lambda name: name.startswith('s'))
        first = struct.unpack_from('<I', data, starts['s00'] + 116)[0]
        for name, at in starts.items():
            struct.pack_into('<I', data, at + 116, first)
        with open(backup, 'wb') as f:
            f.write(data)
        proc = run('check', backup)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        shared = [l for l in text(proc.stdout).splitlines() if 'shares sector' in l]
        self.assertEqual(len(shared), 7, text(proc.stdout))

    def test_tables_claiming_far_more_than_a_sparse_file_holds(self):
        # What a table costs follows the data the file holds, not what the header and chains
        # claim over its holes; the difference is a problem.
        cases = [('a directory of 50 million entries', {'dir_entries': 50_000_000}, 'the directory'),
                 ('20,000 FAT sectors', {'fat_sectors': 20_000}, 'the FAT')]
        for name, claims, table in cases:
            with self.subTest(case=name):
                path = write_sparse_tables(os.path.join(self.fresh_dir('sparse'), 'sparse.stg'), **claims)
                st = os.stat(path)
                if st.st_blocks * 512 * 100 > st.st_size:
                    self.skipTest('no sparse files on this file system')
                for command, status in [('check', 1), ('ls', 0)]:
                    proc, rss = run_measured(command, path)
                    self.assertEqual(proc.returncode, status, text(proc.stderr))
                    self.assertLess(rss, 64 << 20, command)
                    if command == 'check':
                        self.assertTrue(any(l.startswith('/: ' + table) and 'the file holds data for' in l
                                            for l in text(proc.stdout).splitlines()), text(proc.stdout))

    def test_streams_past_the_end_of_a_file_cut_short(self):
        # Tables first and data last, so that the cut takes data only; each stream is read to its
        # end, a backup entry or not. (name, streams, whose second sector is the file's last, bytes cut)
        raw = bytes(range(256)) * 12
        cases = [
            ('the mini stream ends inside a stream', [('a', entry('a.txt', b'x' * 400)), ('zz', raw[:3000])], (), 232),
            ('a chain goes to the last sector and back', [('a', entry('a.txt', b'x' * 400)), ('zz', raw * 2)], ('zz',), 300),
            ('an entry as well', [('a', entry('a.txt', b'x' * 400)), ('zz', entry('z.txt', raw * 2))], ('zz',), 300),
        ]
        for name, streams, second_last, cut in cases:
            with self.subTest(case=name):
                path = write_compound(os.path.join(self.fresh_dir('cut'), 'cut.stg'), streams, second_last)
                proc = run('check', path)
                self.assertFalse([l for l in text(proc.stdout).splitlines() if 'end of the file' in l], text(proc.stdout))
                with open(path, 'r+b') as f:
                    f.truncate(os.path.getsize(path) - cut)
                self.assertNotEqual(run('cat', path, 'zz').returncode, 0)
                proc = run('check', path)
                self.assertEqual(proc.returncode, 1, text(proc.stderr))
                # Said once, of that stream alone.
                lines = [l for l in text(proc.stdout).splitlines() if not l.startswith('zz: not a valid backup entry')]
                self.assertEqual(lines, ['zz: the stream runs past the end of the file'], text(proc.stdout))


    def test_a_mini_stream_whose_chain_is_cut(self):
        # The small entries lie in mini sectors 0-12 ('inside') and 13-58 ('across'); the mini
        # stream's chain is cut after its second sector, so that mini sectors 0-15 are reached.
        payload = {'in.txt': bytes(range(256)) * 3, 'across.txt': b'a' * 2900, 'large.txt': b'L' * 9000}
        inside, across, large = (entry(n, d) for n, d in payload.items())
        path = write_compound(os.path.join(self.fresh_dir('minicut'), 'minicut.stg'),
                              [('inside', inside), ('across', across), ('large', large)])
        with open(path, 'r+b') as f:
            f.seek(1024 + 116)  # the root entry's start sector and size
            start, size = struct.unpack('<IQ', f.read(12))
            self.assertEqual((size + 511) // 512, 8)
            f.seek(512 + 4 * (start + 1))
            f.write(struct.pack('<I', ENDOFCHAIN))
        out = self.fresh_dir('minicut-out')
        damaged = '/: the mini stream is damaged: chain ends after 2 of 8 sectors'
        reach = 'across: mini sector 16 lies in the damaged part of the mini stream, past the 16 mini sectors its chain reaches'
        refused = 'varnex-cli: %s: across: the stream cannot be opened: %s' % (path, reach.split(': ', 1)[1])
        # (arguments, exit status, standard output, lines of standard error)
        cases = [
            (('cat', '--raw', path, 'inside'), 0, inside, []),
            (('cat', '--raw', path, 'large'), 0, large, []),
            (('cat', path, 'across'), 1, b'', [refused]),
            (('check', path), 1, (damaged + '\n' + reach + '\n').encode(), ['0 folders, 2 entries, 2 problems']),
            (('extract', '-C', out, path), 1, b'2 restored, 1 failed, 0 skipped\n', [refused]),
        ]
        for args, status, stdout, stderr in cases:
            with self.subTest(command=args[0], element=args[-1]):
                proc = run(*args)
                self.assertEqual(proc.returncode, status, text(proc.stderr))
                self.assertEqual(proc.stdout, stdout)
                self.assertEqual(text(proc.stderr).splitlines(), stderr)
        for name in ['in.txt', 'large.txt']:
            with open(os.path.join(out, name), 'rb') as f:
                self.assertEqual(f.read(), payload[name], name)
        self.assertFalse(os.path.exists(os.path.join(out, 'across.txt')))


# ---------------------------------------------------------------------------------------------
class CutShort(CliCase):
    """A backup cut short inside an entry: what lies before the cut is given back with --salvage,
    and said to be partial everywhere; without --salvage nothing changes."""

    def test_salvage_of_an_entry_the_backup_ends_inside(self):
        data = {'a.txt': rnd(5000), 'b.txt': rnd(300), 'z.txt': rnd(10240)}
        streams = [(n[0], entry(n, d)) for n, d in data.items()]
        path = write_compound(os.path.join(self.fresh_dir('cut'), 'cut.stg'), [(e, s) for e, s in streams])
        z = dict(streams)['z']
        # The tables come first and "z" last, so the cut goes through its data only.
        cut = 3000
        missing = cut - (-len(z) % 512)
        kept = len(data['z.txt']) - missing
        with open(path, 'r+b') as f:
            f.truncate(os.path.getsize(path) - cut)
        partial = '%d of 10240 bytes: the backup ends inside this entry' % kept

        proc = run('cat', path, 'z')
        self.assertEqual((proc.returncode, proc.stdout), (1, b''), text(proc.stderr))
        proc = run('cat', '--salvage', '--raw', path, 'z')
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        self.assertEqual(proc.stdout, z[:len(z) - missing])
        self.assertEqual(text(proc.stderr).splitlines(),
                         ['varnex-cli: %s: z: %d of %d bytes missing: the file ends inside the stream' % (path, missing, len(z))])
        # The contents: the entry's data that exist, as extract --salvage writes them.
        proc = run('cat', '--salvage', path, 'z')
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        self.assertEqual(proc.stdout, data['z.txt'][:kept])
        self.assertEqual(text(proc.stderr).splitlines(),
                         ['varnex-cli: %s: z: %d of 10240 bytes missing: the file ends inside the stream' % (path, missing)])
        proc = run('cat', '--salvage', '--raw', path, 'a')
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, dict(streams)['a'], b''))
        proc = run('cat', '--salvage', path, 'a')
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, data['a.txt'], b''))

        # Without --salvage the entry is lost whole, as before.
        out = self.fresh_dir('plain')
        proc = run('extract', '-C', out, path)
        self.assertSummary(proc, 2, 1, 0)
        self.assertEqual(sorted(snapshot(out)), ['a.txt', 'b.txt'])

        out = self.fresh_dir('salvaged')
        manifest = os.path.join(self.work, 'cut.jsonl')
        proc = run('extract', '--salvage', '--manifest', manifest, '-C', out, path)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        self.assertEqual(text(proc.stdout).splitlines(), ['2 restored, 1 partial, 0 failed, 0 skipped'])
        self.assertEqual(text(proc.stderr).splitlines(),
                         ['varnex-cli: %s: z: "z.txt" restored in part: %s' % (path, partial)])
        got = snapshot(out)
        for name, d in data.items():
            self.assertEqual(got[name][3], d if name != 'z.txt' else d[:kept], name)
        with open(manifest) as f:
            records = {r['path']: r for r in map(json.loads, f)}
        self.assertEqual([records[p]['outcome'] for p in 'abz'], ['restored', 'restored', 'partial'])
        self.assertEqual((records['z']['file'], records['z']['size'], records['z']['message']), ('z.txt', kept, partial))
        self.assertEqual(records['z']['sha256'], hashlib.sha256(data['z.txt'][:kept]).hexdigest())

        # verify: partial, not restored, both against the backup (with --salvage) and the manifest.
        # (arguments, exit status, summary, lines of standard error)
        cases = [
            (('verify', '-C', out, path), 1, '2 match, 0 differ, 1 failed, 0 skipped', 1),
            (('verify', '--salvage', '-C', out, path), 1, '2 match, 1 partial, 0 differ, 0 failed, 0 skipped', 1),
            (('verify', '--manifest', manifest, '-C', out), 1, '2 match, 1 partial, 0 differ, 0 failed, 0 skipped', 1),
        ]
        for args, status, summary, errors in cases:
            with self.subTest(args=args[:2]):
                proc = run(*args)
                self.assertEqual(proc.returncode, status, text(proc.stderr))
                self.assertEqual(text(proc.stdout).splitlines(), [summary])
                lines = text(proc.stderr).splitlines()
                self.assertEqual(len(lines), errors, lines)
                if 'partial' in summary:
                    self.assertTrue(lines[0].endswith('z: partial: ' + partial), lines)
        # A partial file that differs from the bytes that exist differs; it is not partial.
        with open(os.path.join(out, 'z.txt'), 'r+b') as f:
            f.seek(kept // 2)
            f.write(bytes([data['z.txt'][kept // 2] ^ 1]))
        for args in [('verify', '--salvage', '-C', out, path), ('verify', '--manifest', manifest, '-C', out)]:
            with self.subTest(args=args[:2], changed=True):
                proc = run(*args)
                self.assertEqual(text(proc.stdout).splitlines()[-1], '2 match, 1 differ, 0 failed, 0 skipped')


    def test_salvage_of_a_small_entry_the_mini_stream_ends_inside(self):
        # Small entries only: the mini stream is the file's last part, and the cut goes through it.
        data = {'a.txt': rnd(1000), 'b.txt': rnd(3000)}
        path = write_compound(os.path.join(self.fresh_dir('minicut'), 'minicut.stg'),
                              [(n[0], entry(n, d)) for n, d in data.items()])
        with open(path, 'r+b') as f:
            f.truncate(os.path.getsize(path) - 1500)
        proc = run('cat', '--salvage', '--raw', path, 'b')
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        missing = int(re.search(r': b: (\d+) of 3026 bytes missing: the file ends inside the stream$', text(proc.stderr)).group(1))
        kept = 3000 - missing
        self.assertTrue(0 < kept < 3000, kept)
        self.assertEqual(proc.stdout, entry('b.txt', data['b.txt'])[:3026 - missing])
        out = self.fresh_dir('minicut-out')
        proc = run('extract', '--salvage', '-C', out, path)
        self.assertEqual(text(proc.stdout).splitlines(), ['1 restored, 1 partial, 0 failed, 0 skipped'], text(proc.stderr))
        self.assertEqual({k: v[3] for k, v in snapshot(out).items()}, {'a.txt': data['a.txt'], 'b.txt': data['b.txt'][:kept]})


# ---------------------------------------------------------------------------------------------
class SharedNamesAndSectors(CliCase):
    """Damaged backups whose elements share a name in one folder, or share sectors: each element
    is read as itself, and data of one element is never handed out as another's."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.names = make_backup(cls.work, os.path.join(cls.work, 'names.stg'), {
            ('D',): None,
            ('D', 'S1'): entry('a.txt', b'first'),
            ('D', 'S2'): entry('b.txt', b'second' * 1000),  # outside the mini stream
            ('D', 'S3'): entry('c.txt', b'third'),
            ('G1',): None, ('G1', 'x'): entry('x.txt', b'x'),
            ('G2',): None, ('G2', 'y'): b'not an entry',
        })
        rename_elements(cls.names, {'S1': 's', 'S2': 's', 'S3': 's', 'G1': 'G', 'G2': 'G'})

    def test_streams_of_one_name(self):
        out = self.fresh_dir('names')
        proc = run('extract', self.names, '-C', out, 'D')
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        self.assertSummary(proc, 3, 0, 0)
        got = {k: v[3] for k, v in snapshot(out).items() if v[0] == 'file'}
        self.assertEqual(got, {os.path.join('D', 'a.txt'): b'first', os.path.join('D', 'b.txt'): b'second' * 1000,
                               os.path.join('D', 'c.txt'): b'third'})
        proc = run('ls', '--json', self.names, 'D')
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        records = [json.loads(l) for l in text(proc.stdout).splitlines()]
        self.assertEqual(sorted((r['element'], r['name'], r['size']) for r in records),
                         [('s', 'a.txt', 5), ('s', 'b.txt', 6000), ('s', 'c.txt', 5)])

    def test_one_name_on_disk_from_elements_of_one_name(self):
        # Two streams "s" whose entries carry one name, and two folders "F": each is an element of
        # its own, so the second of each is refused by the same-name guard, not taken for the
        # first asked for twice (which would report success and drop its data) or merged into it.
        backup = make_backup(self.work, os.path.join(self.work, 'twins.stg'), {
            ('T1',): entry('same.txt', b'one'), ('T2',): entry('same.txt', b'two'),
            ('F1',): None, ('F1', 'a'): entry('a.txt', b'a'),
            ('F2',): None, ('F2', 'b'): entry('b.txt', b'b'),
        })
        rename_elements(backup, {'T1': 's', 'T2': 's', 'F1': 'F', 'F2': 'F'})
        out = self.fresh_dir('twins')
        proc = run('extract', backup, '-C', out)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        self.assertSummary(proc, 2, 2, 0)
        self.assertReported(proc, backup, 's:', 'same name on disk')
        self.assertReported(proc, backup, 'F:', 'folder "F" not restored')
        files = {k: v[3] for k, v in snapshot(out).items() if v[0] == 'file'}
        self.assertEqual(len(files), 2, files)
        self.assertIn(files['same.txt'], (b'one', b'two'))
        self.assertEqual(len([k for k in files if k.startswith('F' + os.sep)]), 1, files)

    def test_folders_of_one_name(self):
        proc = run('tree', self.names)
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        lines = text(proc.stdout).splitlines()
        self.assertEqual(sum(l.strip() == 'G/  (storage)' for l in lines), 2, lines)
        self.assertTrue(any(l.strip().startswith('x  (stream') for l in lines), lines)
        self.assertTrue(any(l.strip().startswith('y  (stream') for l in lines), lines)

    def test_check(self):
        proc = run('check', self.names)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        lines = sorted(text(proc.stdout).splitlines())
        # The second of each name is a problem, and the second folder "G" is read too.
        self.assertEqual(len(lines), 4, lines)
        self.assertEqual(lines[:3], ['D/s: another element of this folder has the name "s"'] * 2 +
                         ['G/y: not a valid backup entry: ' + lines[2].split(': ', 2)[2]])
        self.assertEqual(lines[3], 'G: another element of this folder has the name "G"')

    def test_check_entry_names_of_one_folder(self):
        # check keeps only neighbouring names of a folder: the elements are listed by name, while
        # an entry's header may hold a name other than its element's, in either order to the
        # plain entry it repeats. Placeholders T1.. become the element names given.
        twice = 'another entry of this folder has the name "{}"'
        cases = [
            ('header name of a later element', {'z': 'b.txt', 'b.txt': 'b.txt'}, {'b.txt': twice.format('b.txt')}),
            ('header name of an earlier element', {'x': 'x', 'zz': 'x'}, {'zz': twice.format('x')}),
            ('an earlier name but for case', {'X': 'X', 'zz': 'x'}, {}),
            ('two headers of one other name', {'p': 'same', 'q': 'same', 'r': 'r'}, {'q': twice.format('same')}),
            ('elements alike but for case', {'ab': 'ab', 'AB': 'AB'}, {}),
            # Two elements "s", one of them plain: a lookup by name finds only one of them.
            ('a plain one of two elements of its name', {'s': ['other', 's'], 'zzz': 's'},
             {'s': 'another element of this folder has the name "s"', 'zzz': twice.format('s')}),
        ]
        for i, (label, folder, expected) in enumerate(cases):
            with self.subTest(label):
                layout, renames, n = {}, {}, 0
                for element, names in folder.items():
                    for name in names if isinstance(names, list) else [names]:
                        n += 1
                        layout[('T%d' % n,)] = entry(name, b'data %d' % n)
                        renames['T%d' % n] = element
                backup = make_backup(self.work, os.path.join(self.work, 'entry-names-%d.stg' % i), layout)
                rename_elements(backup, renames)
                proc = run('check', backup)
                self.assertEqual(proc.returncode, 1 if expected else 0, text(proc.stderr))
                got = {}
                for line in text(proc.stdout).splitlines():
                    path, what = line.split(': ', 1)
                    got.setdefault(path, set()).add(what)
                self.assertEqual(got, {k: {v} for k, v in expected.items()}, label)

    def cross_linked(self, name, half_way):
        """Two entries of equal size; the chain of the one named "b" runs into the chain of "a"
        half way, or starts on it."""
        backup = make_backup(self.work, os.path.join(self.work, name), {
            ('a',): entry('a.bin', b'A' * 20000), ('b',): entry('b.bin', b'B' * 20000),
            ('c',): entry('c.bin', b'C' * 300)})
        p = Patch(backup)
        a, b = p.chain('a'), p.chain('b')
        self.assertEqual(len(a), len(b))
        if half_way:
            p.set_next(b[4], a[5])
        else:
            p.set_start('b', a[0])
        p.save()
        return backup

    def test_cross_linked_chains(self):
        for half_way in [True, False]:
            with self.subTest(half_way=half_way):
                backup = self.cross_linked('cross-%d.stg' % half_way, half_way)
                out = self.fresh_dir('cross')
                proc = run('extract', backup, '-C', out)
                self.assertEqual(proc.returncode, 1, text(proc.stderr))
                self.assertSummary(proc, 2, 1, 0)
                # Refused at its open for what is wrong with it, in the words check uses; one
                # that runs into another half way fails where it does.
                self.assertReported(proc, backup, 'b:', 'damaged' if half_way else 'shares sector')
                self.assertEqual({k: v[3] for k, v in snapshot(out).items()},
                                 {'a.bin': b'A' * 20000, 'c.bin': b'C' * 300})
                proc = run('check', backup)
                self.assertEqual(proc.returncode, 1, text(proc.stderr))
                lines = text(proc.stdout).splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], r'^b: the stream shares sector \d+ with another chain$')

    def test_many_chains_on_one(self):
        # Each of many small entries, each in a folder of its own, is pointed at one long chain:
        # what is restored is no more than the backup holds.
        count = 60
        layout = {('big',): entry('big.bin', rnd(100000))}
        for i in range(count):
            layout[('d%02d' % i,)] = None
            layout[('d%02d' % i, 's%02d' % i)] = entry('s.txt', b'small')
        backup = make_backup(self.work, os.path.join(self.work, 'many.stg'), layout)
        p = Patch(backup)
        for i in range(count):
            p.set_start('s%02d' % i, p.start('big'))
            p.set_size('s%02d' % i, p.size('big'))
        p.save()
        out = self.fresh_dir('many')
        proc = run('extract', backup, '-C', out)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        written = sum(len(v[3]) for v in snapshot(out).values() if v[0] == 'file')
        self.assertLessEqual(written, os.path.getsize(backup))
        self.assertSummary(proc, 1, count, 0)


# ---------------------------------------------------------------------------------------------
class Orphans(CliCase):
    """Entries that no folder lists any more, as `check` reports them by their numbers and
    `extract --orphans` restores the sound ones into lost+found."""

    def orphan_lines(self, proc):
        return sorted(l for l in text(proc.stdout).splitlines() if l.startswith('#'))

    def extract_orphans(self, backup, status, restored, failed):
        """Extracts everything with --orphans; the files restored, by path, with their bytes."""
        out = self.fresh_dir('orphans')
        proc = run('extract', backup, '-C', out, '--orphans')
        self.assertEqual(proc.returncode, status, text(proc.stderr))
        self.assertSummary(proc, restored, failed, 0)
        self.restored_to = out
        return proc, {k: v[3] for k, v in snapshot(out).items() if v[0] == 'file'}

    def verify_orphans(self, backup, *args):
        """verify --orphans of the last extract_orphans: status and standard output."""
        proc = run('verify', backup, '-C', self.restored_to, '--orphans', *args)
        return proc.returncode, text(proc.stdout)

    def test_cut_sibling_tree(self):
        names = ['e%d' % i for i in range(1, 8)]
        data = {n: rnd(5000 + 100 * i) for i, n in enumerate(names)}
        layout = {(n,): entry(n + '.txt', data[n]) for n in names}
        backup = make_backup(self.work, os.path.join(self.work, 'cut.stg'), layout)
        p = Patch(backup)
        order = p.siblings(0)
        self.assertEqual(len(order), len(names))
        # The root's list ends after its third element: the other four are lost.
        p.set_right(order[2], 0xFFFFFFFF)
        lost = order[3:]
        name_of = {i: n for n, i in p.ids.items()}
        live = name_of[order[0]]
        # One lost chain crosses a live one, one leaves the file, one loops.
        crossing, leaving, looping = lost[0], lost[1], lost[2]
        p.set_start(name_of[crossing], p.start(live))
        p.set_size(name_of[crossing], p.size(live))
        p.set_start(name_of[leaving], 0xFFFFFF00)
        chain = p.chain(name_of[looping])
        p.set_next(chain[1], chain[0])
        size = {i: len(layout[(name_of[i],)]) for i in lost}
        size[crossing] = p.size(live)
        p.save()
        proc = run('check', backup)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        lines = text(proc.stdout).splitlines()
        self.assertEqual(len(lines), len(lost), lines)
        for i in lost:
            line = [l for l in lines if l.startswith('#%d "' % i)]
            self.assertEqual(len(line), 1, lines)
            self.assertTrue(line[0].startswith('#%d "%s": a stream of %d bytes that no folder lists' % (i, name_of[i], size[i])),
                            line[0])
            self.assertEqual(', not sound: ' in line[0], i in (crossing, leaving, looping), line[0])
        self.assertIn('shares sector', [l for l in lines if l.startswith('#%d ' % crossing)][0])

        proc = run('check', '--json', backup)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        records = {r['orphan']: r for r in map(json.loads, text(proc.stdout).splitlines())}
        self.assertEqual(sorted(records), sorted(lost))
        for i in lost:
            r = records[i]
            self.assertEqual((r['name'], r['kind'], r['size'], r['sound']),
                             (name_of[i], 'stream', size[i], i not in (crossing, leaving, looping)))
            self.assertEqual(r['problem'] is None, r['sound'])

        # The sound orphan is restored by its number; the three unsound ones are reported, and
        # nothing of the live chain the crossing one runs into comes out under its name.
        proc, files = self.extract_orphans(backup, 1, 3 + 1, 3)
        sound = lost[3]
        want = {name_of[i] + '.txt': data[name_of[i]] for i in order[:3]}
        want[os.path.join('lost+found', '%06d-%s.txt' % (sound, name_of[sound]))] = data[name_of[sound]]
        self.assertEqual(files, want)
        for i in (crossing, leaving, looping):
            self.assertReported(proc, backup, '#%d "%s": not restored' % (i, name_of[i]))

        # verify --orphans compares lost+found as extract made it; what extract could not restore
        # is counted apart. Without --orphans, lost+found is no part of the backup.
        self.assertEqual(self.verify_orphans(backup), (1, '4 match, 0 differ, 0 failed, 3 skipped\n'))
        proc = run('verify', backup, '-C', self.restored_to, '--extra')
        self.assertEqual((proc.returncode, text(proc.stdout)), (0, 'lost+found: extra\n3 match, 0 differ, 0 failed, 0 skipped\n'))
        os.remove(os.path.join(self.restored_to, 'lost+found', '%06d-%s.txt' % (sound, name_of[sound])))
        self.assertEqual(self.verify_orphans(backup),
                         (1, '#%d "%s": missing\n3 match, 1 differ, 0 failed, 3 skipped\n' % (sound, name_of[sound])))

    def test_long_name_fitted_beside_its_number(self):
        # Entries of 250-byte names: the one no folder lists goes to lost+found under its number,
        # its name shortened (its extension kept) so that both fit the file system's 255 bytes.
        names = {n: n * 246 + '.txt' for n in ('p', 'q')}
        data = {n: rnd(3000 + i) for i, n in enumerate(names)}
        backup = make_backup(self.work, os.path.join(self.work, 'longorphan.stg'),
                             {(n,): entry(names[n], data[n]) for n in names})
        p = Patch(backup)
        order = p.siblings(0)
        p.set_right(order[0], 0xFFFFFFFF)
        p.save()
        name_of = {i: n for n, i in p.ids.items()}
        kept, lost = name_of[order[0]], name_of[order[1]]
        proc, files = self.extract_orphans(backup, 0, 2, 0)
        placed = [k for k in files if k.startswith('lost+found' + os.sep)]
        self.assertEqual(len(placed), 1, sorted(files))
        disk = os.path.basename(placed[0])
        self.assertTrue(disk.startswith('%06d-%s' % (order[1], lost)) and disk.endswith('.txt'), disk)
        self.assertLessEqual(len(disk.encode()), 255)
        self.assertEqual(files[placed[0]], data[lost])
        self.assertEqual(files[names[kept]], data[kept])
        self.assertEqual(self.verify_orphans(backup), (0, '2 match, 0 differ, 0 failed, 0 skipped\n'))

    def test_parent_entry_overwritten(self):
        backup = make_backup(self.work, os.path.join(self.work, 'parent.stg'), {
            ('a',): entry('a.txt', b'a'), ('P',): None, ('P', 'S'): None,
            ('P', 'S', 'x'): entry('x.txt', b'x' * 5000), ('P', 'S', 'y'): entry('y.txt', b'y')})
        p = Patch(backup)
        order = p.siblings(0)
        name_of = {i: n for n, i in p.ids.items()}
        parent = p.ids['P']
        # What came after P in the root's list goes with it; S stands alone with what it holds.
        after = order[order.index(parent) + 1:]
        p.wipe(parent)
        p.save()
        proc = run('check', backup)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        want = ['#%d "S": a folder that no folder lists' % p.ids['S']]
        want += ['#%d "%s": a stream of %d bytes that no folder lists' % (i, name_of[i], p.size(name_of[i])) for i in after]
        self.assertEqual(self.orphan_lines(proc), sorted(want))
        # Said once: the walk that cannot list the rest of the root is the same problem again.
        self.assertEqual([l for l in text(proc.stdout).splitlines() if l.startswith('/: ')],
                         ['/: the list of elements is damaged; only the sound part is shown'])

        # S comes back with what it holds, the streams after P each as the entry it is.
        lost = len(after)
        # The root's list is damaged: that counts as one failure.
        proc, files = self.extract_orphans(backup, 1, 3 + lost - (p.ids['a'] in after), 1)
        want = {os.path.join('lost+found', '%06d-S' % p.ids['S'], 'x.txt'): b'x' * 5000,
                os.path.join('lost+found', '%06d-S' % p.ids['S'], 'y.txt'): b'y'}
        if p.ids['a'] in after:
            want[os.path.join('lost+found', '%06d-a.txt' % p.ids['a'])] = b'a'
        else:
            want['a.txt'] = b'a'
        self.assertEqual(files, want)
        # verify --orphans walks the lost folder as extract did; a byte changed in it is a difference.
        restored = 3 + lost - (p.ids['a'] in after)
        self.assertEqual(self.verify_orphans(backup), (1, '%d match, 0 differ, 1 failed, 0 skipped\n' % restored))
        with open(os.path.join(self.restored_to, 'lost+found', '%06d-S' % p.ids['S'], 'x.txt'), 'r+b') as f:
            f.write(b'y')
        self.assertEqual(self.verify_orphans(backup, '--no-times'),
                         (1, '#%d "S"/x: content differs at byte 0\n%d match, 1 differ, 1 failed, 0 skipped\n' % (p.ids['S'], restored - 1)))

        # A file where lost+found would go: each orphan is a failure of its own (the entries of S
        # and the streams after P), not the folder once.
        blocked = self.fresh_dir('blocked')
        with open(os.path.join(blocked, 'lost+found'), 'wb') as f:
            f.write(b'in the way')
        proc = run('extract', backup, '-C', blocked, '--orphans')
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        self.assertSummary(proc, 0 if p.ids['a'] in after else 1, 1 + 2 + lost, 0)
        with open(os.path.join(blocked, 'lost+found'), 'rb') as f:
            self.assertEqual(f.read(), b'in the way')

    def test_folder_name_taken_and_none_lost(self):
        # The backup holds "lost+found" as a folder at its top and "lost+found.1" as an entry's
        # name there: the orphans go to "lost+found.2". A sound backup gets no such folder.
        layout = {('lost+found',): None, ('lost+found', 'k'): entry('kept.txt', b'kept'),
                  ('t',): entry('lost+found.1', b'a file'), ('the-last-one',): entry('z.txt', b'lost')}
        backup = make_backup(self.work, os.path.join(self.work, 'taken.stg'), layout)
        _, files = self.extract_orphans(backup, 0, 3, 0)
        self.assertEqual(files, {os.path.join('lost+found', 'kept.txt'): b'kept', 'lost+found.1': b'a file', 'z.txt': b'lost'})
        p = Patch(backup)
        order = p.siblings(0)
        # The root's list loses its last element, the one after lost+found and t.
        self.assertEqual(order[2], p.ids['the-last-one'], order)
        p.set_right(order[1], 0xFFFFFFFF)
        p.save()
        _, files = self.extract_orphans(backup, 0, 3, 0)
        self.assertEqual(files, {os.path.join('lost+found', 'kept.txt'): b'kept', 'lost+found.1': b'a file',
                                 os.path.join('lost+found.2', '%06d-z.txt' % p.ids['the-last-one']): b'lost'})
        # verify --orphans finds them under the same name, and that folder is no extra file.
        self.assertEqual(self.verify_orphans(backup, '--extra'), (0, '3 match, 0 differ, 0 failed, 0 skipped\n'))


# ---------------------------------------------------------------------------------------------
class Collisions(CliCase):
    """No element of a run replaces a file of the same run or merges into another's folder."""

    # Pairs of elements that come out under one name on disk: (element path, element path,
    # name on disk, what the file there holds for each).
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        layout = {
            # Folder names judged on every stored unit: both would become "a" if cut at the zero.
            ('PZEROB',): None, ('PZEROB', 'e'): entry('in-b.txt', b'b'),
            ('PZEROC',): None, ('PZEROC', 'e'): entry('in-c.txt', b'c'),
            # Half a surrogate pair comes out as "?" on disk, as does a real "?".
            ('PSURR',): None, ('PSURR', 'e'): entry('s.txt', b'under the surrogate'),
            ('?z',): None, ('?z', 'e'): entry('s.txt', b'under the real ?z'),
            ('fs1',): entry('\udc00q.txt', b'surrogate file'),
            ('fs2',): entry('?q.txt', b'real ?q file'),
            ('same1',): entry('same.txt', b'one'),
            ('same2',): entry('same.txt', b'two'),
            ('x',): None, ('x', 'e'): entry('in-x.txt', b'in x'),
            ('xfile',): entry('x', b'a file named x'),
        }
        cls.backup = make_backup(cls.work, os.path.join(cls.work, 'collide.stg'), layout)
        rename_elements(cls.backup, {'PZEROB': 'a\0b', 'PZEROC': 'a\0c', 'PSURR': '\ud800z'})
        cls.pairs = [('\\uD800z', '?z'), ('fs1', 'fs2'), ('same1', 'same2'), ('x', 'xfile')]

    def test_one_name_per_run(self):
        for options in [[], ['--overwrite=always']]:
            with self.subTest(options=options):
                out = self.fresh_dir('collide')
                proc = run('extract', self.backup, '-C', out, *options)
                self.assertEqual(proc.returncode, 1, text(proc.stderr))
                for name in ['a\0b', 'a\0c']:
                    self.assertReported(proc, self.backup, 'folder "%s" refused' % printable(name), 'zero')
                errors = text(proc.stderr).splitlines()
                for a, b in self.pairs:
                    with self.subTest(pair=(a, b)):
                        # One of the two failed, with a message naming both.
                        lines = [l for l in errors if ': %s: ' % a in l or ': %s: ' % b in l]
                        self.assertEqual(len(lines), 1, errors)
                        self.assertIn('same name', lines[0])
                        self.assertIn('"%s"' % (b if ': %s: ' % a in lines[0] else a), lines[0])
                got = snapshot(out)
                files = {k: v[3] for k, v in got.items() if v[0] == 'file'}
                self.assertIn(files.get('same.txt'), [b'one', b'two'])
                self.assertIn(files.get('?q.txt'), [b'surrogate file', b'real ?q file'])
                self.assertIn(files.get(os.path.join('?z', 's.txt')), [b'under the surrogate', b'under the real ?z'])
                self.assertIn(got['x'][0], ['dir', 'file'])
                # The summary counts what is on disk.
                restored, failed, skipped = map(int, re.findall(r'\d+', text(proc.stdout).splitlines()[-1]))
                self.assertEqual((restored, failed, skipped), (len(files), 2 + len(self.pairs), 0))

    def test_paths_given_twice(self):
        # The same element named twice is restored once; its folder is merged with itself.
        out = self.fresh_dir('twice')
        proc = run('extract', self.backup, '-C', out, 'same1', 'x', 'x/e', 'same1')
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        self.assertSummary(proc, 2, 0, 0)
        self.assertEqual(sorted(snapshot(out)), ['same.txt', 'x', os.path.join('x', 'in-x.txt')])

    def test_fat_volume_through_fuse(self):
        """A FAT volume through FUSE folds case and has neither unnamed files, an exclusive
        rename nor links: every entry is restored all the same, and of two names that differ in
        case only the first is, whatever --overwrite says."""
        if not os.access('/dev/fuse', os.R_OK | os.W_OK):
            self.skipTest('no /dev/fuse here: the FAT volume through FUSE is not tried')
        backup = make_backup(self.work, os.path.join(self.work, 'fold.stg'), {
            ('u',): entry('Note.txt', b'upper'), ('l',): entry('note.txt', b'lower'),
            ('D',): None, ('D', 'x'): entry('x.txt', b'x'), ('D', 'big'): entry('big.bin', rnd(3 << 20)),
            ('top',): entry('top.txt', b'top')})
        mnt = fat_volume(self, 'rw+')
        manifest = os.path.join(self.fresh_dir('fat-manifest'), 'm.jsonl')
        try:
            proc = run('extract', backup, '-C', mnt, '--overwrite=always', '--manifest', manifest)
            self.assertEqual(proc.returncode, 1, text(proc.stderr))
            self.assertSummary(proc, 4, 1, 0)
            lines = [l for l in text(proc.stderr).splitlines() if 'not restored' in l]
            self.assertEqual(len(lines), 1, text(proc.stderr))
            self.assertIn('same name', lines[0])
            got = snapshot(mnt)
            notes = [k for k in got if k.lower() == 'note.txt']
            self.assertEqual(len(notes), 1, sorted(got))
            self.assertEqual(got[notes[0]][3], b'upper' if notes[0] == 'Note.txt' else b'lower')
            self.assertEqual(sorted(k for k in got if k.lower() != 'note.txt'),
                             ['D', os.path.join('D', 'big.bin'), os.path.join('D', 'x.txt'), 'top.txt'])
            # The entries' time reaches the files: FUSE may take a time left out of the call as
            # nothing to set, so both are given.
            want = filetime_to_ns(filetime(2020, 5, 17, 8, 30, 0))
            self.assertEqual({k: v[2] for k, v in got.items() if v[0] == 'file'},
                             {k: want for k, v in got.items() if v[0] == 'file'})
            # The first file written there learns what the file system lacks, and is written again
            # by the next way: its digest is still that of its bytes, taken once, and every time
            # that reached the file is said to have.
            with open(manifest, encoding='utf-8') as f:
                records = [r for r in map(json.loads, f) if r['outcome'] == 'restored' and r.get('kind') != 'folder']
            self.assertEqual({r['file']: r['sha256'] for r in records},
                             {k: hashlib.sha256(v[3]).hexdigest() for k, v in got.items() if v[0] == 'file'})
            self.assertTrue(all(r['time_restored'] for r in records), records)
            proc = run('verify', '--manifest', manifest, '-C', mnt)
            # Four files and the folder D match; the entry that came out under a name taken is a failure.
            self.assertEqual((proc.returncode, text(proc.stdout)), (1, '5 match, 0 differ, 1 failed, 0 skipped\n'), text(proc.stderr))
        finally:
            subprocess.run(['fusermount', '-u', mnt], check=True)

    def test_times_on_a_fat_volume(self):
        """FAT keeps a file's time to 2 s: a time kept so is the entry's, to extract and to verify,
        whether the entry's time is on an odd second, between two, or on an even one."""
        if not os.access('/dev/fuse', os.R_OK | os.W_OK):
            self.skipTest('no /dev/fuse here: the FAT volume through FUSE is not tried')
        times = {'odd.txt': filetime(2021, 3, 4, 5, 6, 7, 1234567), 'fraction.txt': filetime(2022, 1, 1, 0, 0, 8, 9999999),
                 'even.txt': filetime(2019, 6, 30, 12, 0, 10)}
        backup = make_backup(self.work, os.path.join(self.work, 'fat-times.stg'),
                             {(name[0],): entry(name, name.encode(), ft) for name, ft in times.items()})
        mnt = fat_volume(self, 'rw+')
        manifest = os.path.join(self.fresh_dir('fat-times'), 'm.jsonl')
        try:
            proc = run('extract', backup, '-C', mnt, '--manifest', manifest)
            self.assertEqual((proc.returncode, text(proc.stderr)), (0, ''))
            self.assertSummary(proc, 3, 0, 0)
            # The volume did cut the times: else this tests nothing of FAT.
            got = {k: v[2] for k, v in snapshot(mnt).items()}
            two = 2 * 10 ** 9
            self.assertEqual(got, {name: filetime_to_ns(ft) // two * two for name, ft in times.items()})
            self.assertNotEqual(got['odd.txt'], filetime_to_ns(times['odd.txt']) // 10 ** 9 * 10 ** 9)
            for how in (['verify', backup, '-C', mnt], ['verify', '--manifest', manifest, '-C', mnt]):
                with self.subTest(how[1]):
                    proc = run(*how)
                    self.assertEqual((proc.returncode, text(proc.stdout), text(proc.stderr)),
                                     (0, '3 match, 0 differ, 0 failed, 0 skipped\n', ''))
        finally:
            subprocess.run(['fusermount', '-u', mnt], check=True)

    def test_read_only_target(self):
        """Entries not restored because their folder cannot be made count one by one."""
        if not os.access('/dev/fuse', os.R_OK | os.W_OK):
            self.skipTest('no /dev/fuse here: the read-only FAT volume is not tried')
        layout = {('top%d' % i,): entry('top%d.txt' % i, b't') for i in range(3)}
        for folder, count in [('A', 4), ('B', 3)]:
            layout[(folder,)] = None
            for i in range(count):
                layout[(folder, 'e%d' % i)] = entry('e%d.txt' % i, b'e')
        layout[('B', 'C')] = None
        layout[('B', 'C', 'e')] = entry('deep.txt', b'd')
        layout[('B', 'C', 'f')] = entry('deeper.txt', b'd')
        backup = make_backup(self.work, os.path.join(self.work, 'twelve.stg'), layout)
        mnt = fat_volume(self, 'ro')
        try:
            proc = run('extract', backup, '-C', mnt)
            self.assertEqual(proc.returncode, 1, text(proc.stderr))
            self.assertSummary(proc, 0, 12, 0)
            self.assertEqual(snapshot(mnt), {})
        finally:
            subprocess.run(['fusermount', '-u', mnt], check=True)

    def test_name_too_long_for_the_file_system(self):
        # 200 characters, 400 bytes on disk: refused before anything is written.
        name = '\u00e9' * 200
        backup = make_backup(self.work, os.path.join(self.work, 'long.stg'), {
            ('long',): entry(name, rnd(5 << 20)), ('ok',): entry('ok.txt', b'ok')})
        out = self.fresh_dir('long')
        proc = run('extract', backup, '-C', out)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        self.assertSummary(proc, 1, 1, 0)
        self.assertReported(proc, backup, 'long:', 'refused', 'the name is 400 bytes long')
        self.assertEqual(sorted(snapshot(out)), ['ok.txt'])


# ---------------------------------------------------------------------------------------------
def fat_volume(case, mode):
    """A fresh FAT volume mounted through FUSE ('rw+' or 'ro'); the caller unmounts it."""
    image = tempfile.mktemp(suffix='.img', dir=case.work)
    mnt = case.fresh_dir('fat')
    subprocess.run(['truncate', '-s', '64M', image], check=True)
    subprocess.run(['mkfs.vfat', image], check=True, capture_output=True)
    subprocess.run(['fusefat', '-o', mode, image, mnt], check=True, capture_output=True)
    return mnt


def traced(args, syscalls, inject, ignored=(), path=None):
    """The tool under strace, each of `syscalls` given `inject` (an strace injection), with the
    default SIGINT disposition whatever ours is, and the signals `ignored` ignored. With `path`,
    only the calls on that file count (not, say, the dynamic loader's reads of libraries)."""
    cmd = ['strace', '-f', '-qq', '-o', '/dev/null'] + (['-P', path] if path else []) + [
           '-e', 'trace=' + syscalls, '-e', 'inject=%s:%s' % (syscalls, inject), CLI] + with_jobs(args)
    # LeakSanitizer cannot work under ptrace; a sanitizer build is checked for leaks elsewhere.
    env = dict(os.environ, ASAN_OPTIONS=(os.environ.get('ASAN_OPTIONS', '') + ':detect_leaks=0').lstrip(':'))

    def preexec():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        for sig in ignored:
            signal.signal(sig, signal.SIG_IGN)

    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, preexec_fn=preexec)


def signal_name(sig):
    """A signal's name as the tool writes it."""
    if signal.SIGRTMIN < sig <= signal.SIGRTMAX:
        return 'SIGRTMIN+%d' % (sig - signal.SIGRTMIN)
    return signal.Signals(sig).name


def tool_pid(tracer, timeout=20):
    """The pid of the tool that `tracer` (strace) started, once it runs our program."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open('/proc/%d/task/%d/children' % (tracer.pid, tracer.pid)) as f:
                for pid in f.read().split():
                    if os.path.realpath('/proc/%s/exe' % pid) == os.path.realpath(CLI):
                        return int(pid)
        except OSError:
            pass
        time.sleep(0.01)
    raise AssertionError('the tool did not start')


def taken_signal(pid, sig, timeout=20):
    """Waits until process `pid` has taken signal `sig` sent to it: no longer pending."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open('/proc/%d/status' % pid) as f:
                pending = {k: int(v, 16) for k, v in (l.split(':\t', 1) for l in f if l.startswith(('SigPnd', 'ShdPnd')))}
        except FileNotFoundError:
            return  # ended: the signal was taken
        if not any(mask & (1 << (sig - 1)) for mask in pending.values()):
            return
        time.sleep(0.005)
    raise AssertionError('signal %d was not taken' % sig)


def wait_for_file_in(pid, folder, name='', timeout=20):
    """Waits until process `pid` holds open a file inside `folder` (at any depth), one called
    `name` if given."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        for fd in os.listdir('/proc/%d/fd' % pid):
            try:
                held = os.readlink('/proc/%d/fd/%s' % (pid, fd))
                if held.startswith(folder + os.sep) and (not name or held.endswith(os.sep + name)):
                    return
            except OSError:
                pass
        time.sleep(0.01)
    raise AssertionError('no file was opened in ' + folder)


class SafeWrites(CliCase):
    """A file is there complete or not at all; the backup itself is never written."""

    BIG = rnd(6 << 20)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.backup = make_backup(cls.work, os.path.join(cls.work, 'big.stg'),
                                 {('big',): entry('big.bin', cls.BIG, filetime(2019, 4, 5)),
                                  ('small',): entry('small.txt', b'small', filetime(2019, 4, 6))})

    def test_interrupted_in_the_middle_of_an_entry(self):
        # Every write and read slowed down, so that the signal comes while big.bin is copied.
        for sig, options in [(signal.SIGTERM, []), (signal.SIGINT, ['--overwrite=always'])]:
            with self.subTest(signal=sig.name, options=options):
                out = self.fresh_dir('signal')
                if options:
                    with open(os.path.join(out, 'big.bin'), 'wb') as f:
                        f.write(b'old big.bin')
                before = snapshot(out)
                tracer = traced(['extract', self.backup, '-C', out, 'big', *options], 'write,pread64,copy_file_range,splice',
                                'delay_exit=30000')
                try:
                    pid = tool_pid(tracer)
                    wait_for_file_in(pid, out)
                    os.kill(pid, sig)
                    stdout, stderr = tracer.communicate(timeout=20)
                finally:
                    tracer.kill()
                self.assertEqual(tracer.returncode, 128 + sig, text(stderr))
                self.assertEqual(text(stdout).splitlines()[-1:], ['0 restored, 0 failed, 0 skipped'])
                self.assertIn('interrupted', text(stderr))
                # No partial file under its name, nor a temporary beside it; an old file as it was.
                self.assertEqual(snapshot(out), before)

    def test_interrupted_system_calls_are_retried(self):
        out = self.fresh_dir('eintr')
        # From the third call of each on (the loader reads with pread64 too), every other one fails.
        tracer = traced(['extract', self.backup, '-C', out], 'write,pread64,copy_file_range,splice', 'error=EINTR:when=3+2')
        stdout, stderr = tracer.communicate(timeout=60)
        self.assertEqual(tracer.returncode, 0, text(stderr))
        self.assertEqual(snapshot(out)['big.bin'][3], self.BIG)

    def test_time_that_cannot_be_set(self):
        out = self.fresh_dir('notime')
        tracer = traced(['extract', self.backup, '-C', out], 'utimensat', 'error=EPERM')
        stdout, stderr = tracer.communicate(timeout=60)
        self.assertEqual(tracer.returncode, 0, text(stderr))
        got = snapshot(out)
        self.assertEqual((got['big.bin'][3], got['small.txt'][3]), (self.BIG, b'small'))
        warnings = [l for l in text(stderr).splitlines() if 'warning' in l and 'time' in l]
        self.assertEqual(len(warnings), 2, text(stderr))

    def test_backup_shrinking_is_a_read_error(self):
        out = self.fresh_dir('shrink')
        copy = os.path.join(self.fresh_dir('shrinking'), 'shrinking.stg')
        with open(self.backup, 'rb') as src, open(copy, 'wb') as dst:
            dst.write(src.read())
        tracer = traced(['extract', copy, '-C', out, 'big'], 'write,pread64,copy_file_range,splice', 'delay_exit=30000')
        try:
            wait_for_file_in(tool_pid(tracer), out)
            os.truncate(copy, 1 << 20)
            stdout, stderr = tracer.communicate(timeout=30)
        finally:
            tracer.kill()
        self.assertEqual(tracer.returncode, 1, text(stderr))
        self.assertIn('backup', text(stderr))
        self.assertNotIn('write', text(stderr))
        self.assertEqual(snapshot(out), {})

    def test_streams_cut_off_during_the_run_are_read_errors(self):
        # The backup cut down to its first sectors while big.bin is copied: small.txt, met after
        # it, was readable when the run started; its header cannot be read now, which makes it
        # a failure to read, not a stream that is no backup entry.
        out = self.fresh_dir('cut')
        copy = os.path.join(self.fresh_dir('cutting'), 'cut.stg')
        with open(self.backup, 'rb') as src, open(copy, 'wb') as dst:
            dst.write(src.read())
        tracer = traced(['extract', copy, '-C', out], 'write,pread64,copy_file_range,splice', 'delay_exit=30000')
        try:
            wait_for_file_in(tool_pid(tracer), out)
            os.truncate(copy, 4096)
            stdout, stderr = tracer.communicate(timeout=30)
        finally:
            tracer.kill()
        self.assertEqual(tracer.returncode, 1, text(stderr))
        self.assertEqual(text(stdout).splitlines()[-1:], ['0 restored, 2 failed, 0 skipped'], text(stderr))
        self.assertNotIn('not a backup entry', text(stderr))
        self.assertNotIn('not backup entries', text(stderr))
        lines = [l for l in text(stderr).splitlines() if copy + ': small: ' in l]
        self.assertEqual(len(lines), 1, text(stderr))
        # On several threads small.txt may have been opened before the cut, while big.bin was
        # copied: its data then cannot be read.
        if JOBS == '1':
            self.assertIn('cannot be read', lines[0])
        else:
            self.assertRegex(lines[0], "cannot be read|the backup file ends inside the entry's data")
        self.assertEqual(snapshot(out), {})

    def test_the_backup_is_never_written(self):
        # The backup sits in DIR under the name of one of its entries, or of a hard link to it.
        for name in ['self.stg', 'link.stg']:
            for options in [['--overwrite=always'], []]:
                with self.subTest(name=name, options=options):
                    out = self.fresh_dir('self')
                    backup = make_backup(self.fresh_dir('src'), os.path.join(out, 'self.stg'),
                                         {('me',): entry(name, b'not the backup'), ('other',): entry('other.txt', b'o')})
                    if name != 'self.stg':
                        os.link(backup, os.path.join(out, name))
                    with open(backup, 'rb') as f:
                        original = f.read()
                    proc = run('extract', backup, '-C', out, *options)
                    self.assertEqual(proc.returncode, 1, text(proc.stderr))
                    self.assertSummary(proc, 1, 1, 0)
                    with open(os.path.join(out, name), 'rb') as f:
                        self.assertEqual(f.read(), original)
                    if options:
                        self.assertReported(proc, backup, 'me:', '"%s"' % name, 'backup file being read')


# ---------------------------------------------------------------------------------------------
class StagedFolders(CliCase):
    """A folder the run makes appears complete or not at all, and never merges into one that
    appeared meanwhile; an existing folder is merged into file by file."""

    BIG = rnd(6 << 20)
    # F holds a.txt, b.txt and G/c.txt before big.bin: the walk meets them first.
    BEFORE_BIG = ['F', 'F/a.txt', 'F/b.txt', 'F/G', 'F/G/c.txt']
    ALL = BEFORE_BIG + ['F/big.bin', 'top.txt']

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.backup = make_backup(cls.work, os.path.join(cls.work, 'staged.stg'), {
            ('F',): None, ('F', 'a'): entry('a.txt', b'a'), ('F', 'b'): entry('b.txt', b'b'),
            ('F', 'G'): None, ('F', 'G', 'c'): entry('c.txt', b'c'), ('F', 'z'): entry('big.bin', cls.BIG),
            ('top',): entry('top.txt', b'top')})

    def names(self, out):
        return sorted(k.replace(os.sep, '/') for k in snapshot(out))

    # Every signal whose default would end the program, as a user, a terminal closing, a timer or
    # a resource limit sends it: each is an interrupt like SIGTERM.
    STOP_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                    signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU, signal.SIGIO, signal.SIGPWR,
                    signal.SIGRTMIN + 3]

    def slowed(self, out, ignored=(), extra=()):
        """The tool extracting everything into `out`, its writes slowed down, once it writes big.bin."""
        tracer = traced(['extract', self.backup, '-C', out] + list(extra), 'write,pread64,copy_file_range,splice',
                        'delay_exit=20000', ignored)
        pid = tool_pid(tracer)
        wait_for_file_in(pid, out, 'big.bin')
        return tracer, pid

    def assertStoppedBeforeBig(self, out):
        """What an interrupt while big.bin is written leaves: on one thread, every file the walk
        met before it; on several, some of those (the others were still on their way), and never
        big.bin nor a hidden name."""
        names = self.names(out)
        if JOBS == '1':
            self.assertEqual(names, sorted(self.BEFORE_BIG))
        else:
            self.assertIn('F', names)
            self.assertLessEqual(set(names), set(self.BEFORE_BIG), names)

    def test_new_folder_appears_only_complete(self):
        for sig in [None] + self.STOP_SIGNALS:
            with self.subTest(signal=sig and signal_name(sig)):
                out = self.fresh_dir('staged')
                tracer, pid = self.slowed(out)
                try:
                    # Only a hidden folder while F is written.
                    seen = os.listdir(out)
                    self.assertEqual(len(seen), 1, seen)
                    self.assertTrue(seen[0].startswith('.varnex-'), seen)
                    if sig:
                        os.kill(pid, sig)
                    stdout, stderr = tracer.communicate(timeout=60)
                finally:
                    tracer.kill()
                self.assertEqual(tracer.returncode, 128 + sig if sig else 0, text(stderr))
                # Interrupted: the complete files under their names, no partial big.bin, no
                # hidden folder, and a summary that counts what is there.
                if sig:
                    self.assertStoppedBeforeBig(out)
                else:
                    self.assertEqual(self.names(out), sorted(self.ALL))
                expected = self.names(out)
                self.assertEqual(text(stdout).splitlines()[-1:],
                                 ['%d restored, 0 failed, 0 skipped' % sum(1 for n in expected if '.' in n)])
                if sig:
                    self.assertIn('interrupted by %s' % signal_name(sig), text(stderr))
                if not sig:
                    self.assertEqual(snapshot(out)[os.path.join('F', 'big.bin')][3], self.BIG)

    def test_a_second_signal_changes_nothing(self):
        # A user who presses Ctrl+C after a kill, or a service manager that follows SIGTERM with
        # another: the run stops as the first asked, and says so.
        for first, second in [(signal.SIGTERM, signal.SIGINT), (signal.SIGINT, signal.SIGTERM)]:
            with self.subTest(first=first.name, second=second.name):
                out = self.fresh_dir('two-signals')
                tracer, pid = self.slowed(out)
                try:
                    os.kill(pid, first)
                    # Two signals pending at once are taken lowest number first, whatever order
                    # they came in: the second is sent once the first has been taken.
                    taken_signal(pid, first)
                    os.kill(pid, second)
                    stdout, stderr = tracer.communicate(timeout=60)
                finally:
                    tracer.kill()
                self.assertEqual(tracer.returncode, 128 + first, text(stderr))
                self.assertIn('interrupted by %s' % first.name, text(stderr))
                self.assertNotIn(second.name, text(stderr))
                self.assertStoppedBeforeBig(out)

    def test_signal_ignored_on_entry_stays_ignored(self):
        # As nohup leaves SIGHUP, or a shell a background job's SIGINT.
        out = self.fresh_dir('nohup')
        tracer, pid = self.slowed(out, ignored=(signal.SIGHUP, signal.SIGINT))
        try:
            os.kill(pid, signal.SIGHUP)
            os.kill(pid, signal.SIGINT)
            stdout, stderr = tracer.communicate(timeout=60)
        finally:
            tracer.kill()
        self.assertEqual(tracer.returncode, 0, text(stderr))
        self.assertEqual(self.names(out), sorted(self.ALL))

    def test_reader_of_the_output_gone(self):
        # As in `extract ... 2>&1 | head -1` once head has ended: the first message finds no
        # reader. That is a failed write (status 1), not the end of the program: the new folder
        # is named complete, nothing hidden is left.
        backup = make_backup(self.fresh_dir('src'), os.path.join(self.work, 'noisy.stg'), {
            ('F',): None, ('F', 'a'): b'no entry', ('F', 'b'): entry('b.txt', b'b'), ('F', 'c'): entry('c.txt', b'c')})
        out = self.fresh_dir('pipe')
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            proc = subprocess.run([CLI, 'extract', backup, '-C', out], stdout=write_end, stderr=write_end, timeout=60)
        finally:
            os.close(write_end)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(self.names(out), ['F', 'F/b.txt', 'F/c.txt'])

    def test_write_failure_in_a_new_folder(self):
        out = self.fresh_dir('limit')
        proc = run('extract', self.backup, '-C', out, pre='ulimit -f 1024')
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        self.assertSummary(proc, 4, 1, 0)
        self.assertReported(proc, self.backup, 'F/z:', '"big.bin"', 'write failed')
        self.assertEqual(self.names(out), sorted(set(self.ALL) - {'F/big.bin'}))

    def test_name_taken_meanwhile(self):
        for taken in ['folder', 'file']:
            with self.subTest(taken=taken):
                out = self.fresh_dir('taken')
                manifest = os.path.join(self.fresh_dir('taken-manifest'), 'm.jsonl')
                tracer, pid = self.slowed(out, extra=['--manifest', manifest])
                try:
                    if taken == 'folder':
                        os.mkdir(os.path.join(out, 'F'))
                        with open(os.path.join(out, 'F', 'mine.txt'), 'wb') as f:
                            f.write(b'mine')
                    else:
                        with open(os.path.join(out, 'F'), 'wb') as f:
                            f.write(b'mine')
                    stdout, stderr = tracer.communicate(timeout=60)
                finally:
                    tracer.kill()
                self.assertEqual(tracer.returncode, 1, text(stderr))
                # Not merged: F as the other writer left it, the hidden folder gone, and the four
                # entries restored into it counted failed, beside the folder itself.
                self.assertEqual(self.names(out), ['F', 'F/mine.txt', 'top.txt'] if taken == 'folder' else ['F', 'top.txt'])
                self.assertEqual(text(stdout).splitlines()[-1:], ['1 restored, 5 failed, 0 skipped'])
                lines = [l for l in text(stderr).splitlines() if 'folder "F" not restored' in l]
                self.assertEqual(len(lines), 1, text(stderr))
                self.assertIn('4 entries', lines[0])
                # The manifest tells what is on disk: nothing restored in F, each of its four
                # files removed with it, and the folder itself failed.
                with open(manifest, encoding='utf-8') as f:
                    records = [json.loads(l) for l in f]
                restored = sorted(r['file'] for r in records if r['outcome'] == 'restored')
                self.assertEqual(restored, ['top.txt'])
                gone = [r for r in records if r['path'].startswith('F/')]
                self.assertEqual(sorted(r['path'] for r in gone if r.get('kind') == 'folder'), ['F/G'])
                self.assertEqual(len(gone), 4 + 1, records)
                for r in gone:
                    self.assertEqual((r['outcome'], r['file'], r['sha256']), ('failed', None, None), r)
                    self.assertIn('removed with its folder', r['message'])
                self.assertEqual([r['outcome'] for r in records if r['path'] == 'F'], ['failed'])

    def test_existing_folders_are_merged_file_by_file(self):
        # (case, folder F there before, renameat2 refused as by a file system without an
        # exclusive rename, how many files are linked into place one by one, which new folders
        # are written under a hidden name): in an existing F, the new G is still staged.
        cases = [('new', False, False, 1, ['F']), ('existing', True, False, 4, ['G']),
                 ('no exclusive rename', False, True, 5, [])]
        for case, existing, refused, linked, staged in cases:
            with self.subTest(case=case):
                out = self.fresh_dir('merge')
                if existing:
                    os.mkdir(os.path.join(out, 'F'))
                    with open(os.path.join(out, 'F', 'mine.txt'), 'wb') as f:
                        f.write(b'mine')
                log = os.path.join(self.fresh_dir('strace'), 'calls')
                # A file a thread (the files are written on several), so that no call is split.
                cmd = ['strace', '-ff', '-qq', '-o', log, '-e', 'trace=openat,linkat,renameat2']
                if refused:
                    cmd += ['-e', 'inject=renameat2:error=EINVAL']
                env = dict(os.environ, ASAN_OPTIONS=(os.environ.get('ASAN_OPTIONS', '') + ':detect_leaks=0').lstrip(':'))
                proc = subprocess.run(cmd + [CLI, 'extract', self.backup, '-C', out], capture_output=True, env=env, timeout=60)
                self.assertEqual(proc.returncode, 0, text(proc.stderr))
                self.assertEqual(self.names(out), sorted(self.ALL + (['F/mine.txt'] if existing else [])))
                calls = ''
                for name in sorted(glob.glob(log + '.*')):
                    with open(name) as f:
                        calls += f.read()
                # Written unnamed and linked: top.txt always (its folder exists), the files of
                # F only when F is not a new folder written under a hidden name.
                self.assertEqual(len(re.findall(r'\blinkat\(.* = 0', calls)), linked, calls)
                self.assertEqual(len(re.findall(r'O_TMPFILE.* = \d', calls)), linked, calls)
                named = re.findall(r'renameat2\(\d+, "\.varnex-\w+", \d+, "(\w+)", RENAME_NOREPLACE\) = 0', calls)
                self.assertEqual(named, staged, calls)


# ---------------------------------------------------------------------------------------------
class Threads(CliCase):
    """Files written on several threads at once: the run says, counts and leaves what it does on
    one, in the order of the elements."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        layout = {}
        for f in range(8):
            folder = 'F%d' % f
            layout[(folder,)] = None
            for e in range(24):
                # A large file now and then keeps a thread busy while small ones pass it.
                size = (1 << 20) + e if e % 9 == 0 else RNG.randrange(0, 3000)
                layout[(folder, 'e%02d' % e)] = entry('file%02d.bin' % e, rnd(size))
            # Two elements that come out under one name, met one after the other.
            layout[(folder, 'same1')] = entry('same.txt', rnd(200000))
            layout[(folder, 'same2')] = entry('same.txt', b'two')
            layout[(folder, 'zbad')] = entry('..', b'refused')
            layout[(folder, 'zraw')] = b'no entry'
            layout[(folder, 'sub')] = None
            layout[(folder, 'sub', 'x')] = entry('x.txt', b'x')
            # A file named as the folder beside it.
            layout[(folder, 'xfile')] = entry('sub', b'a file named like the folder')
        layout[('top',)] = entry('top.txt', b'top')
        cls.backup = make_backup(cls.work, os.path.join(cls.work, 'threads.stg'), layout)

    def test_the_same_run_on_any_number_of_threads(self):
        # Into a new folder (every file may go to the pool) and into one that is there (those at
        # the top are written by the walk itself): the same messages in the same order, the same
        # listing, summary and status, the same files.
        for fresh in [True, False]:
            with self.subTest(fresh=fresh):
                runs = []
                for jobs in ['1', '2', '8']:
                    out = os.path.join(self.fresh_dir('jobs'), 'out')
                    if not fresh:
                        os.mkdir(out)
                    proc = run('extract', '-v', '--jobs', jobs, self.backup, '-C', out)
                    runs.append((jobs, proc.returncode, text(proc.stdout), text(proc.stderr), snapshot(out)))
                one = runs[0]
                self.assertEqual(one[1], 1, one[3])
                self.assertIn('same name', one[3])
                self.assertEqual(one[2].splitlines()[-1], '%d restored, 24 failed, 8 skipped' % (8 * 26 + 1))
                for jobs, *rest in runs[1:]:
                    with self.subTest(jobs=jobs):
                        self.assertEqual(rest[:3], list(one[1:4]))
                        self.assertEqual(rest[3], one[4])

    def test_a_signal_with_many_files_in_flight(self):
        # Stopped while eight threads write: every file there is whole, no hidden folder or file
        # is left, and the summary counts what is there.
        for sig in [signal.SIGINT, signal.SIGTERM]:
            with self.subTest(signal=sig.name):
                out = self.fresh_dir('stopped')
                tracer = traced(['extract', '--jobs', '8', self.backup, '-C', out], 'write,pread64,copy_file_range,splice',
                                'delay_exit=3000')
                try:
                    pid = tool_pid(tracer)
                    wait_for_file_in(pid, out)
                    time.sleep(0.2)
                    os.kill(pid, sig)
                    stdout, stderr = tracer.communicate(timeout=60)
                finally:
                    tracer.kill()
                self.assertEqual(tracer.returncode, 128 + sig, text(stderr))
                got = snapshot(out)
                self.assertFalse([n for n in got if '.varnex-' in n], sorted(got))
                files = {n: v[3] for n, v in got.items() if v[0] == 'file'}
                self.assertTrue(0 < len(files) < 8 * 26 + 1, sorted(files))
                restored = int(text(stdout).splitlines()[-1].split()[0])
                self.assertEqual(restored, len(files), text(stdout))
                for name, data in files.items():
                    with self.subTest(name=name):
                        folder, _, leaf = name.rpartition(os.sep)
                        if leaf == 'same.txt':
                            self.assertEqual(len(data), 200000)
                        elif leaf.startswith('file'):
                            e = int(leaf[4:6])
                            self.assertEqual(len(data) >= (1 << 20), e % 9 == 0, name)


# ---------------------------------------------------------------------------------------------
class PathsAndUsage(CliCase):
    """Every element can be named, every printed path given back; usage and odd files."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.backup = make_backup(cls.work, os.path.join(cls.work, 'paths.stg'), {
            ('PSLASH',): None, ('PSLASH', 'x'): entry('x.txt', b'under a folder named /'),
            ('a\\b',): None, ('a\\b', 'y'): entry('y.txt', b'under a\\b'),
            ('PSURR',): None, ('PSURR', 'z'): entry('z.txt', b'under a surrogate'),
            ('PCTRL',): entry('\ud800 lone.txt', b'lone surrogate name'),
            ('PCSI',): None, ('PCSI', 'w'): entry('w.txt', b'under a C1 control'),
        })
        rename_elements(cls.backup, {'PSLASH': '/', 'PSURR': 's\udbff', 'PCTRL': 'c\x01\udc00', 'PCSI': 'k\u009b2J'})

    def test_printed_paths_can_be_given_back(self):
        cases = [  # (path as printed, stream bytes)
            ('\\//x', b'under a folder named /'),
            ('a\\\\b/y', b'under a\\b'),
            ('s\\uDBFF/z', b'under a surrogate'),
            ('c\\x01\\uDC00', b'lone surrogate name'),
            ('k\\u009B2J/w', b'under a C1 control'),
        ]
        # Each name shows in the tree as it is written in a path.
        tree = text(run('tree', self.backup).stdout).splitlines()
        for line in ['  \\//  (storage)', '  a\\\\b/  (storage)', '  s\\uDBFF/  (storage)', '  c\\x01\\uDC00  (stream, 55 bytes)',
                     '  k\\u009B2J/  (storage)']:
            self.assertIn(line, tree)
        # No C1 control reaches the terminal raw (U+009B, in UTF-8 C2 9B, starts a command there).
        self.assertNotIn(b'\xc2\x9b', run('tree', self.backup).stdout)
        for printed, data in cases:
            with self.subTest(path=printed):
                proc = run('cat', self.backup, printed)
                self.assertEqual(proc.returncode, 0, text(proc.stderr))
                self.assertEqual(proc.stdout, data)
        # A folder named "/" cannot be restored; the path in the message leads back to it.
        proc = run('extract', self.backup, '-C', self.fresh_dir('slash'))
        line = [l for l in text(proc.stderr).splitlines() if 'refused' in l][0]
        printed = line.split(': ')[2]
        self.assertEqual(printed, '\\/')
        listing = run('ls', self.backup, printed)
        self.assertEqual(listing.returncode, 0, text(listing.stderr))
        self.assertIn('x.txt', text(listing.stdout))

    def test_trailing_slash_names_a_folder(self):
        b = self.backup
        cases = [  # (arguments, status, what standard output or error holds)
            (['ls', b, 'a\\\\b/'], 0, 'y.txt'),
            (['ls', b, '/a\\\\b/'], 0, 'y.txt'),
            (['ls', b, '\\/'], 0, 'x.txt'),   # the folder named "/", no slash after it
            (['ls', b, '\\//'], 0, 'x.txt'),  # the same, with one
            (['ls', b, '/'], 0, 'a\\\\b/'),
            (['ls', b, 'a\\\\b/y/'], 1, 'a\\\\b/y: a stream, not a folder'),
            (['cat', b, 'a\\\\b/y/'], 1, 'a\\\\b/y/: a stream, not a folder'),
            (['cat', b, 'a\\\\b/y'], 0, 'under a\\b'),
            (['extract', b, 's\\uDBFF/z/', '-C', self.fresh_dir('slash')], 1, 's\\uDBFF/z: a stream, not a folder'),
        ]
        for args, status, want in cases:
            with self.subTest(args=args[:1] + args[2:3]):
                proc = run(*args)
                self.assertEqual(proc.returncode, status, text(proc.stderr))
                self.assertIn(want, text(proc.stdout if status == 0 else proc.stderr))
        out = self.fresh_dir('slash-folder')
        proc = run('extract', b, 's\\uDBFF/', '-C', out)
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        self.assertEqual(snapshot(out)[os.path.join('s?', 'z.txt')][3], b'under a surrogate')

    def test_real_file_with_an_empty_name(self):
        # Both streams of this file lie in a storage with an empty name: every path tree and ls
        # print for it leads back to it.
        backup = os.path.join(CORPUS, 'Notes.ole2')
        elements = tree_elements(backup)
        self.assertEqual([(p, k) for p, k, _ in elements],
                         [('\\e', 'folder'), ('\\e/\\x01CompObj', 'stream'), ('\\e/\\x01Ole10Native', 'stream')])
        for path, kind, size in elements:
            with self.subTest(path=path):
                if kind == 'stream':
                    proc = run('cat', '--raw', backup, path)
                    self.assertEqual((proc.returncode, len(proc.stdout)), (0, size), text(proc.stderr))
                    continue
                listed = ls_paths(backup, '')
                self.assertIn((path + '/', 'folder'), listed)
                for given in (path, path + '/'):
                    self.assertEqual(sorted(ls_paths(backup, given)),
                                     sorted((p, k) for p, k, _ in elements if p.startswith(path + '/')))
                for record in map(json.loads, text(run('ls', '--json', backup, path + '/').stdout).splitlines()):
                    proc = run('cat', '--raw', backup, record['path'])
                    self.assertEqual((proc.returncode, len(proc.stdout)), (0, record['size']), text(proc.stderr))
        # check reaches them too.
        proc = run('check', '--quiet', backup)
        self.assertIn('\\e/\\x01Ole10Native: not a valid backup entry', text(proc.stdout))

    def test_option_values(self):
        b, out = self.backup, self.fresh_dir('options')
        cases = [  # (arguments, status, the first line on standard error)
            (['extract', b, '--overwrite=', '-C', out], 2, '--overwrite needs a value'),
            (['extract', b, '--directory=', os.path.join(out, 'x')], 2, '--directory needs a value'),
            (['extract', b, '--salvage=no', '-C', out], 2, '--salvage takes no value'),
            (['extract', b, '--no-times=true', '-C', out], 2, '--no-times takes no value'),
            (['ls', '--json=1', b], 2, '--json takes no value'),
            (['check', '--quiet=', b], 2, '--quiet takes no value'),
            (['--version=1'], 2, '--version takes no value'),
            # A word after the program's own options that names no command is refused, not a crash.
            (['--bogus', 'nothing'], 2, 'unknown option --bogus'),
            (['--help', ''], 0, None),
            # A value that looks like an option is the value of the option before it.
            (['extract', b, 's\\uDBFF', '--overwrite', 'always', '-C', os.path.join(out, '--salvage=no')], 0, None),
        ]
        for args, status, want in cases:
            with self.subTest(args=args):
                proc = run(*args)
                self.assertEqual(proc.returncode, status, text(proc.stderr))
                if want:
                    self.assertEqual(text(proc.stderr).splitlines()[0], 'varnex-cli: ' + want)
                    self.assertEqual(proc.stdout, b'')
        self.assertEqual(os.listdir(out), ['--salvage=no'])

    def test_ls_json_for_strict_readers(self):
        raw = run('ls', '--json', self.backup).stdout
        decoded = raw.decode('utf-8')  # strict
        self.assertIsNone(re.search(r'\\u[dD][89a-fA-F]', decoded), 'escaped half of a surrogate pair')
        records = {r.get('element_units') and tuple(r['element_units']) or r['element']: r
                   for r in map(json.loads, decoded.splitlines())}
        lone = records[(ord('c'), 1, 0xDC00)]
        self.assertEqual((lone['element'], lone['name'], lone['path']), ('c\x01\ufffd', '\ufffd lone.txt', 'c\x01\ufffd'))
        self.assertEqual(lone['name_units'], [0xD800] + [ord(c) for c in ' lone.txt'])
        self.assertEqual(lone['path_units'], [ord('c'), 1, 0xDC00])
        self.assertEqual(records[(ord('s'), 0xDBFF)]['kind'], 'folder')
        # Sound names carry no units; a "/" or "\" in a name is escaped in the path.
        self.assertEqual(records['/']['path'], '\\/')
        self.assertEqual(records['a\\b']['path'], 'a\\\\b')
        self.assertNotIn('name_units', records['/'])

    def test_usage_and_help(self):
        for command, option in [('tree', 'FILE'), ('cat', 'PATH'), ('ls', '--json'), ('extract', '--salvage'),
                                ('check', '--quiet')]:
            with self.subTest(command=command):
                proc = run(command, '--help')
                self.assertEqual(proc.returncode, 0, text(proc.stderr))
                self.assertIn(option, text(proc.stdout))
                proc = run(command, '--no-such-option', self.backup)
                self.assertEqual((proc.returncode, proc.stdout), (2, b''))
                self.assertTrue(text(proc.stderr).startswith('varnex-cli: '), text(proc.stderr))

    def test_fifo_is_not_waited_on(self):
        fifo = os.path.join(self.work, 'fifo.stg')
        os.mkfifo(fifo)
        for args in (['tree', fifo], ['ls', fifo], ['check', fifo], ['cat', fifo, 'x'],
                     ['extract', fifo, '-C', self.fresh_dir('fifo')]):
            with self.subTest(command=args[0]):
                proc = subprocess.run([CLI] + args, capture_output=True, timeout=10)
                self.assertEqual(proc.returncode, 3, text(proc.stderr))
                self.assertIn(fifo, text(proc.stderr))

    def test_target_folder_is_made(self):
        out = os.path.join(self.fresh_dir('made'), 'one', 'two', 'three')
        proc = run('extract', self.backup, '-C', out, 's\\uDBFF')
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        self.assertEqual(snapshot(out)[os.path.join('s?', 'z.txt')][3], b'under a surrogate')


def tree_elements(backup):
    """(path, 'folder' or 'stream', size) for each line `tree` prints, the path made of the names
    as printed and the folders above them, as the indentation shows."""
    lines = text(run('tree', backup).stdout).splitlines()
    assert lines[0] == '/  (root storage)', lines[:1]
    folders, found = [], []
    for line in lines[1:]:
        depth = min((len(line) - len(line.lstrip(' '))) // 2, len(folders) + 1)
        del folders[depth - 1:]
        name = line[2 * depth:]
        folder = re.fullmatch(r'(.*)/  \(storage\)', name)
        if folder:
            found.append(('/'.join(folders + [folder.group(1)]), 'folder', 0))
            folders.append(folder.group(1))
        else:
            stream = re.fullmatch(r'(.*)  \(stream, (\d+) bytes\)', name)
            found.append(('/'.join(folders + [stream.group(1)]), 'stream', int(stream.group(2))))
    return found


def ls_paths(backup, folder):
    """(path, kind) of each line `ls` prints for `folder`: the folder as given, then the name
    column (a folder's with its "/"); for a stream, the element's name."""
    out = []
    prefix = folder.rstrip('/') + '/' if folder.rstrip('/') else ''
    for line in text(run('ls', backup, folder).stdout).splitlines():
        name = line[43:]
        if name.endswith('/'):
            out.append((prefix + name, 'folder'))
        else:
            element = re.search(r'  \(element (.*)\)$', name)
            out.append((prefix + (element.group(1) if element else re.sub(r'  \(.*\)$', '', name)), 'stream'))
    return out


class Messages(CliCase):
    """Each failure is one line that names the file, then the element path, then what is wrong in
    words; a status code, when there is one, comes last."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.backup = make_backup(cls.work, os.path.join(cls.work, 'b.stg'), {
            ('Docs',): None, ('Docs', 'x'): entry('x.txt', b'x'),
        })
        cls.junk = os.path.join(cls.work, 'junk.stg')
        with open(cls.junk, 'wb') as f:
            f.write(b'not a compound file' * 50)

    def test_messages(self):
        b, w = self.backup, self.work
        missing, target = os.path.join(w, 'missing.stg'), os.path.join(w, 'out')
        code = ' (0x80030002)'
        cases = [  # (arguments, status, the first line on standard error)
            (['ls', missing], 3, '%s: no such file or directory' % missing),
            (['tree', w], 3, '%s: a folder, not a file' % w),
            (['check', self.junk], 3, '%s: not a compound file: no compound file signature' % self.junk),
            (['cat', b, 'Docs/y'], 1, '%s: Docs/y: no such stream in the backup' % b + code),
            (['cat', b, 'No/y'], 1, '%s: No/y: no folder "No" in the backup' % b + code),
            (['cat', b, 'Docs'], 1, '%s: Docs: a folder, not a stream' % b),
            (['cat', b, '/'], 1, '%s: /: the root is a folder, not a stream' % b),
            (['ls', b, 'Docs/No'], 1, '%s: Docs/No: no such folder in the backup' % b + code),
            (['ls', b, 'No/Docs'], 1, '%s: No/Docs: no folder "No" in the backup' % b + code),
            (['ls', b, 'Docs/x'], 1, '%s: Docs/x: a stream, not a folder' % b),
            (['extract', b, 'No', '-C', target], 1, '%s: No: no such folder or entry in the backup' % b),
            (['extract', b, 'Docs/x/y', '-C', target], 1, '%s: Docs/x: a stream, not a folder' % b),
            (['extract', b, '-C', os.path.join(b, 'under')], 1,
             '%s: cannot open the target folder: Not a directory' % os.path.join(b, 'under')),
            (['bogus', b], 2, '"bogus" is not a command; the commands are tree, cat, ls, extract, check, verify, find, mount'),
            (['ls', '--bogus', b], 2, 'ls: unknown option --bogus'),
            (['extract', b, '--overwrite=maybe'], 2,
             'extract: --overwrite: takes never, skip, rename, newer or always, not "maybe"'),
            (['extract', '--bogus'], 2, 'extract: unknown option --bogus'),  # not "FILE is required"
            (['extract'], 2, 'extract: FILE is missing'),
            (['ls', b, 'a', 'b'], 2, 'ls: too many arguments: b'),
            ([], 2, 'a command is required: tree, ls, cat, find, extract, check, verify or mount'),
        ]
        for args, status, want in cases:
            with self.subTest(args=args):
                proc = run(*args)
                self.assertEqual(proc.returncode, status, text(proc.stderr))
                if args[:1] != ['extract'] or status == 2:
                    self.assertEqual(proc.stdout, b'')
                lines = text(proc.stderr).splitlines()
                self.assertEqual(lines[0], 'varnex-cli: ' + want)
                # No code anywhere but at the end of the line.
                self.assertIsNone(re.search(r'0x[0-9A-Fa-f]{8}(?!\)$)', lines[0]), lines[0])
                if status == 2:
                    # One line in our words, then where to read more; no help dumped.
                    self.assertEqual(lines[1:], ["Try 'varnex-cli --help'."])
                elif status != 2:
                    self.assertEqual(len(lines), 1, lines)


class OutputErrors(CliCase):
    """A write to standard output that fails, in any command, makes the status 1 and is said once
    on standard error; the command stops writing at the first failure."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Long names, so that a listing fills many buffers; one stream that is no entry, for a
        # line from check.
        layout = {('Many',): None, ('junk',): b'no entry'}
        for i in range(600):
            layout[('Many', 'element with a long name %05d' % i)] = entry('entry %05d.txt' % i, b'x' * 10)
        cls.backup = make_backup(cls.work, os.path.join(cls.work, 'output.stg'), layout)
        cls.sound = make_backup(cls.work, os.path.join(cls.work, 'sound.stg'), {('a',): entry('a.txt', b'a')})

    def commands(self):
        b = self.backup
        return [['tree', b], ['ls', b, 'Many'], ['ls', '--json', b, 'Many'], ['check', b],
                ['cat', b, 'Many/element with a long name 00000'], ['extract', b, 'Many', '-C', self.fresh_dir('x')],
                ['find', b, 'Many']]

    def test_failed_writes(self):
        cases = [  # (standard output, what the message says)
            ('exec > /dev/full', 'No space left on device'),
            ('exec >&-', 'Bad file descriptor'),
        ]
        for pre, reason in cases:
            for args in self.commands():
                with self.subTest(output=pre, command=args[:2]):
                    proc = run(*args, pre=pre)
                    self.assertEqual(proc.returncode, 1, text(proc.stderr))
                    lines = [l for l in text(proc.stderr).splitlines() if 'standard output' in l]
                    self.assertEqual(lines, ['varnex-cli: %s: cannot write to standard output: %s' % (self.backup, reason)],
                                     text(proc.stderr))
        # A file size limit in the middle of a line, as a disk that fills.
        for args in self.commands()[:3]:
            with self.subTest(output='ulimit -f 4', command=args[:2]):
                listing = os.path.join(self.work, 'listing')
                proc = run(*args, pre='ulimit -f 4; exec > "%s"' % listing)
                self.assertEqual(proc.returncode, 1, text(proc.stderr))
                self.assertIn('cannot write to standard output: File too large', text(proc.stderr))
                self.assertEqual(os.path.getsize(listing), 4096)

    def test_every_command_names_the_backup(self):
        # Every command the tool has, as it lists them itself: a new one is missed here until it
        # is given a run below.
        listed = re.search(r'the commands are (.+)', text(run('nosuch').stderr))
        self.assertIsNotNone(listed)
        b = self.backup
        given = {args[0]: args for args in self.commands()}
        given['verify'] = ['verify', b, 'Many', '-C', self.fresh_dir('verify')]
        # mount writes nothing to standard output (it lasts until unmounted; what it says goes to
        # standard error): mount_test.py tries it.
        self.assertEqual(sorted(list(given) + ['mount']), sorted(listed.group(1).split(', ')))
        for command, args in given.items():
            with self.subTest(command=command):
                proc = run(*args, pre='exec > /dev/full')
                self.assertEqual(proc.returncode, 1, text(proc.stderr))
                lines = [l for l in text(proc.stderr).splitlines() if 'standard output' in l]
                self.assertEqual(lines, ['varnex-cli: %s: cannot write to standard output: No space left on device' % b],
                                 text(proc.stderr))

    def test_nothing_written_is_no_failure(self):
        # A sound backup gives check nothing to print: a closed standard output is not missed.
        proc = run('check', self.sound, pre='exec >&-')
        self.assertEqual(proc.returncode, 0, text(proc.stderr))

    def test_writing_stops_at_the_first_failure(self):
        log = os.path.join(self.work, 'writes.log')
        proc = subprocess.run(['bash', '-c', 'exec strace -qq -o "$0" -e trace=write "$@" > /dev/full', log, CLI, 'tree',
                               self.backup], capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        with open(log) as f:
            writes = [l for l in f if l.startswith('write(1,')]
        # The listing would take about ten buffers; the one that failed may be tried once more
        # when standard output is closed.
        self.assertLessEqual(len(writes), 2, writes)


# ---------------------------------------------------------------------------------------------
class Verify(CliCase):
    """verify against the backup and against a manifest: every kind of damage to a restored
    tree is one line, and an intact tree is none."""

    DATA = rnd(300000)  # more than one of verify's reading blocks

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        layout = {
            ('Docs',): None,
            ('Docs', 'ea'): entry('a.bin', cls.DATA, filetime(2021, 3, 4, 5, 6, 7)),
            ('Docs', 'eb'): entry('b.txt', b'bee\n', filetime(2022, 1, 1, 0, 0, 1, 5)),
            ('Docs', 'ro'): entry('ro.txt', b'read me only', filetime(2019, 6, 30), READ_ONLY),
            ('Docs', 'Sub'): None,
            ('Docs', 'Sub', 'ec'): entry('c.txt', b'deep', filetime(2020, 2, 29)),
            ('top',): entry('top.txt', b'', filetime(1999, 12, 31, 23, 59, 58)),
        }
        cls.backup = make_backup(cls.work, os.path.join(cls.work, 'verify.stg'), layout)

    def extracted(self, *args):
        out = self.fresh_dir('verify')
        proc = run('extract', self.backup, '-C', out, '--quiet', *args)
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        return out

    def test_damages_against_the_backup(self):
        def keeping_time(p, change):
            st = os.stat(p)
            change()
            os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))

        def flip(at):
            def damage(p):
                def change():
                    with open(p, 'r+b') as f:
                        f.seek(at)
                        b = f.read(1)
                        f.seek(at)
                        f.write(bytes([b[0] ^ 1]))
                keeping_time(p, change)
            return damage

        def cut(p):
            keeping_time(p, lambda: os.truncate(p, 1000))

        def to_folder(p):
            os.remove(p)
            os.mkdir(p)

        def to_link(p):
            # A link to a file with the right bytes is still not the file.
            os.rename(p, p + '.real')
            os.symlink(os.path.basename(p) + '.real', p)

        def retime(p):
            st = os.stat(p)
            os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns + 10 ** 9))

        def folder_to_link(p):
            os.rename(p, p + '.real')
            os.symlink(os.path.basename(p) + '.real', p)

        a, b, ro, sub = 'Docs/a.bin', 'Docs/b.txt', 'Docs/ro.txt', 'Docs/Sub'
        cases = [  # (what, file, damage, lines printed)
            # In verify's first reading block of 256 KiB, and past it: the offset is the file's.
            ('byte changed', a, flip(123456), ['Docs/ea: content differs at byte 123456']),
            ('byte changed past the first block', a, flip(290001), ['Docs/ea: content differs at byte 290001']),
            ('cut short', a, cut, ['Docs/ea: size 1000, expected 300000']),
            ('removed', b, os.remove, ['Docs/eb: missing']),
            ('replaced by a folder', b, to_folder, ['Docs/eb: not a file']),
            ('replaced by a link', b, to_link, ['Docs/eb: not a file']),
            ('time changed', b, retime, ['Docs/eb: time']),
            ('read-only bit cleared', ro, lambda p: os.chmod(p, 0o644), ['Docs/ro: read-only']),
            ('read-only bit set', b, lambda p: os.chmod(p, 0o444), ['Docs/eb: read-only']),
            ('cut short and retimed', b, lambda p: (os.truncate(p, 1), retime(p)),
             ['Docs/eb: size 1, expected 4', 'Docs/eb: time']),
            ('folder removed', sub, lambda p: os.rename(p, p + '.gone'), ['Docs/Sub: missing']),
            ('folder replaced by a link', sub, folder_to_link, ['Docs/Sub: not a folder']),
        ]
        total = 5
        for what, rel, damage, lines in cases:
            with self.subTest(what):
                out = self.extracted()
                damage(os.path.join(out, rel))
                before = snapshot(out)
                proc = run('verify', self.backup, '-C', out)
                self.assertEqual(proc.returncode, 1, text(proc.stderr))
                got = text(proc.stdout).splitlines()
                self.assertEqual(got[:-1], lines)
                # A missing folder is one difference in place of what it held, which is not looked for.
                self.assertEqual(got[-1], '%d match, 1 differ, 0 failed, 0 skipped' % (total - 1))
                self.assertEqual(text(proc.stderr), '')
                self.assertEqual(snapshot(out), before, 'verify writes nothing')

        # Intact: nothing but the summary, and a changed time is no difference with --no-times.
        out = self.extracted()
        proc = run('verify', self.backup, '-C', out)
        self.assertEqual((proc.returncode, text(proc.stdout)), (0, '5 match, 0 differ, 0 failed, 0 skipped\n'),
                         text(proc.stderr))
        retime(os.path.join(out, b))
        self.assertEqual(run('verify', self.backup, '-C', out).returncode, 1)
        proc = run('verify', '--no-times', self.backup, '-C', out)
        self.assertEqual((proc.returncode, text(proc.stdout)), (0, '5 match, 0 differ, 0 failed, 0 skipped\n'))
        # An extract without times is compared with --no-times.
        plain = self.extracted('--no-times')
        self.assertEqual(run('verify', '--no-times', self.backup, '-C', plain).returncode, 0)
        self.assertEqual(run('verify', self.backup, '-C', plain).returncode, 1)

    def test_paths_and_extra_files(self):
        out = self.extracted()
        with open(os.path.join(out, 'Docs', 'mine.txt'), 'wb') as f:
            f.write(b'not from the backup')
        os.mkdir(os.path.join(out, 'Docs', 'Sub', 'more'))
        os.remove(os.path.join(out, 'top.txt'))
        # Files the backup does not hold are no difference; --extra lists them.
        proc = run('verify', self.backup, '-C', out, 'Docs')
        self.assertEqual((proc.returncode, text(proc.stdout)), (0, '4 match, 0 differ, 0 failed, 0 skipped\n'))
        proc = run('verify', '--extra', self.backup, '-C', out, 'Docs')
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(text(proc.stdout).splitlines(),
                         ['Docs/Sub/more: extra', 'Docs/mine.txt: extra', '4 match, 0 differ, 0 failed, 0 skipped'])
        # One entry by its path; one that is gone.
        proc = run('verify', self.backup, '-C', out, 'Docs/Sub/ec', 'top')
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(text(proc.stdout).splitlines(), ['top: missing', '1 match, 1 differ, 0 failed, 0 skipped'])
        # A PATH ending in "/" names a folder only, for verify as for extract: an entry named so is
        # a failure of both, said on standard error.
        for path, status, summary, error in [
                ('Docs/Sub/', 0, '1 match, 0 differ, 0 failed, 0 skipped', None),
                ('/Docs/eb/', 1, '0 match, 0 differ, 1 failed, 0 skipped', 'Docs/eb: a stream, not a folder'),
                ('Docs/eb', 0, '1 match, 0 differ, 0 failed, 0 skipped', None),
                ('Docs/none/', 1, '0 match, 0 differ, 1 failed, 0 skipped', 'Docs/none: no such folder')]:
            with self.subTest(path=path):
                proc = run('verify', self.backup, '-C', out, path)
                self.assertEqual((proc.returncode, text(proc.stdout)), (status, summary + '\n'), text(proc.stderr))
                if error:
                    self.assertIn(error, text(proc.stderr))
                else:
                    self.assertEqual(text(proc.stderr), '')
                proc = run('extract', self.backup, '-C', self.fresh_dir('slash'), '--quiet', path)
                self.assertEqual(proc.returncode, status, text(proc.stderr))
        # Usage: a backup or a manifest, and a backup that cannot be opened.
        for args, status in [(['verify'], 2), (['verify', self.backup, '--manifest', 'm.jsonl'], 2),
                             (['verify', '--manifest', 'm.jsonl', '--orphans'], 2),
                             (['verify', os.path.join(self.work, 'none.stg')], 3)]:
            with self.subTest(args=args):
                self.assertEqual(run(*args).returncode, status, text(run(*args).stderr))

    def test_manifest_round_trip(self):
        out = self.fresh_dir('manifest')
        manifest = os.path.join(self.work, 'm.jsonl')
        with open(os.path.join(out, 'top.txt'), 'wb') as f:
            f.write(b'there before')
        proc = run('extract', self.backup, '-C', out, '--manifest', manifest)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))  # top.txt exists
        with open(manifest, encoding='utf-8') as f:
            records = {r['path']: r for r in map(json.loads, f)}
        self.assertEqual(sorted(records), ['Docs', 'Docs/Sub', 'Docs/Sub/ec', 'Docs/ea', 'Docs/eb', 'Docs/ro', 'top'])
        # A folder's record names where it is, and nothing of data.
        self.assertEqual({k: records['Docs/Sub'][k] for k in ('kind', 'file', 'sha256', 'outcome')},
                         {'kind': 'folder', 'file': 'Docs/Sub', 'sha256': None, 'outcome': 'restored'})
        ea = records['Docs/ea']
        self.assertEqual((ea['element'], ea['name'], ea['file'], ea['size'], ea['outcome']),
                         ('ea', 'a.bin', 'Docs/a.bin', len(self.DATA), 'restored'))
        self.assertEqual(ea['sha256'], hashlib.sha256(self.DATA).hexdigest())
        self.assertEqual(records['Docs/eb']['sha256'], hashlib.sha256(b'bee\n').hexdigest())
        self.assertEqual((ea['mtime'], ea['filetime'], ea['time_restored'], ea['attributes']),
                         ('2021-03-04T05:06:07Z', filetime(2021, 3, 4, 5, 6, 7), True, ARCHIVE))
        self.assertEqual(records['Docs/ro']['attributes'], READ_ONLY)
        self.assertEqual((records['top']['outcome'], records['top']['sha256'], records['top']['file']), ('exists', None, None))
        self.assertIn('exists', records['top']['message'])

        # The tree against the manifest alone: the entry that was not restored is a failure.
        proc = run('verify', '--manifest', manifest, '-C', out)
        # Four files and the two folders match.
        self.assertEqual(text(proc.stdout), '6 match, 0 differ, 1 failed, 0 skipped\n', text(proc.stderr))
        self.assertEqual(proc.returncode, 1)
        self.assertIn('top: not restored (exists', text(proc.stderr))
        os.remove(os.path.join(out, 'top.txt'))
        with open(manifest, encoding='utf-8') as f:
            lines = [l for l in f if '"top"' not in l]
        whole = os.path.join(self.work, 'm-restored.jsonl')
        with open(whole, 'w', encoding='utf-8') as f:
            f.writelines(lines)
        proc = run('verify', '--manifest', whole, '-C', out)
        self.assertEqual((proc.returncode, text(proc.stdout)), (0, '6 match, 0 differ, 0 failed, 0 skipped\n'),
                         text(proc.stderr))

        # Damage, and verify again.
        a = os.path.join(out, 'Docs', 'a.bin')
        st = os.stat(a)
        with open(a, 'r+b') as f:
            f.seek(299999)
            f.write(bytes([self.DATA[-1] ^ 0x80]))
        os.utime(a, ns=(st.st_atime_ns, st.st_mtime_ns))
        os.remove(os.path.join(out, 'Docs', 'Sub', 'c.txt'))
        os.chmod(os.path.join(out, 'Docs', 'ro.txt'), 0o600)
        st = os.stat(os.path.join(out, 'Docs', 'b.txt'))
        os.utime(os.path.join(out, 'Docs', 'b.txt'), ns=(st.st_atime_ns, st.st_mtime_ns - 1))
        with open(os.path.join(out, 'Docs', 'new.txt'), 'wb') as f:
            f.write(b'extra')
        proc = run('verify', '--manifest', whole, '-C', out, '--extra')
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(sorted(text(proc.stdout).splitlines()),
                         sorted(['Docs/ea: content differs', 'Docs/eb: time', 'Docs/ro: read-only',
                                 'Docs/Sub/ec: missing', 'Docs/new.txt: extra', '2 match, 4 differ, 0 failed, 0 skipped']))
        # A folder that is gone is missing too, also an empty one.
        os.rmdir(os.path.join(out, 'Docs', 'Sub'))
        proc = run('verify', '--manifest', whole, '-C', out)
        self.assertIn('Docs/Sub: missing', text(proc.stdout).splitlines())
        # A line that is not the manifest's own is a failure, not a crash.
        with open(whole, 'a', encoding='utf-8') as f:
            f.write('{"path": "x", "size": -1}\n')
        proc = run('verify', '--manifest', whole, '-C', out)
        self.assertEqual(proc.returncode, 1)
        self.assertIn('line 7: not a manifest record', text(proc.stderr))  # after 4 files and 2 folders

    def test_manifest_digests_across_buffers(self):
        # The digests are taken beside the copy, through buffers of 1 MiB that hold at most 2,048
        # records each: entries larger than several buffers, thousands of small ones, an empty
        # one and a stream that is no entry, each record with the digest of its own bytes.
        data = {('big',): rnd(5 * 2 ** 19 + 7), ('z',): rnd(1100000), ('empty',): b''}
        for i in range(2100):
            data[('Many', 'e%04d' % i)] = rnd(RNG.randrange(0, 300))
        layout = {('Many',): None, ('raw',): b'no entry header'}
        for path, d in data.items():
            layout[path] = entry(path[-1] + '.bin', d)
        backup = make_backup(self.work, os.path.join(self.work, 'buffers.stg'), layout)
        out = self.fresh_dir('buffers')
        manifest = os.path.join(self.work, 'buffers.jsonl')
        proc = run('extract', backup, '-C', out, '--quiet', '--manifest', manifest)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))  # raw is skipped
        with open(manifest, encoding='utf-8') as f:
            records = {r['path']: r for r in map(json.loads, f)}
        self.assertEqual(len(records), len(data) + 2)  # the stream that is no entry, and the folder Many
        self.assertEqual((records['raw']['outcome'], records['raw']['sha256']), ('skipped', None))
        for path, d in data.items():
            r = records['/'.join(path)]
            self.assertEqual((r['outcome'], r['size'], r['sha256']), ('restored', len(d), hashlib.sha256(d).hexdigest()),
                             '/'.join(path))
        proc = run('verify', '--manifest', manifest, '-C', out)
        self.assertEqual(text(proc.stdout), '%d match, 0 differ, 0 failed, 1 skipped\n' % (len(data) + 1), text(proc.stderr))



# ---------------------------------------------------------------------------------------------
class ManifestReading(CliCase):
    """verify --manifest takes the manifest as outside input: it looks at nothing outside DIR,
    refuses what is no manifest with one message, keeps memory bounded per line, counts every
    record of a failed extract as a failure, and prints the manifest's words escaped."""

    OUTSIDE = b'a file outside DIR, with a digest the manifest gives'

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        layout = {('Docs',): None, ('Docs', 'ea'): entry('a.txt', b'alpha', filetime(2021, 3, 4)),
                  ('Docs', 'Sub'): None, ('Docs', 'Sub', 'ec'): entry('c.txt', b'deep', filetime(2020, 2, 29)),
                  ('top',): entry('top.txt', b'top', filetime(1999, 12, 31))}
        cls.backup = make_backup(cls.work, os.path.join(cls.work, 'reading.stg'), layout)
        cls.outside = os.path.join(cls.work, 'outside.txt')
        with open(cls.outside, 'wb') as f:
            f.write(cls.OUTSIDE)

    def extracted(self, *options):
        out = self.fresh_dir('tree')
        manifest = os.path.join(self.fresh_dir('m'), 'm.jsonl')
        proc = run('extract', self.backup, '-C', out, '--quiet', '--manifest', manifest, *options)
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        with open(manifest, 'rb') as f:
            return out, manifest, f.read()

    def written(self, data):
        path = os.path.join(self.fresh_dir('m'), 'm.jsonl')
        with open(path, 'wb') as f:
            f.write(data)
        return path

    @staticmethod
    def line(path, file, data=b'', outcome='restored', **more):
        r = {'path': path, 'file': file, 'size': len(data),
             'sha256': hashlib.sha256(data).hexdigest() if outcome == 'restored' else None,
             'filetime': None, 'time_restored': False, 'attributes': ARCHIVE, 'outcome': outcome}
        r.update(more)
        return (json.dumps(r) + '\n').encode()

    def assertLines(self, proc, stdout, stderr):
        self.assertEqual(text(proc.stdout).splitlines(), stdout, text(proc.stderr))
        self.assertEqual(sorted(text(proc.stderr).splitlines()), sorted(stderr))

    def test_clean_extracts_verify_clean(self):
        # With times, without them, and with a byte-order mark before the first record.
        for options, bom in [([], b''), (['--no-times'], b''), ([], b'\xef\xbb\xbf')]:
            with self.subTest(options=options, bom=bom):
                out, manifest, data = self.extracted(*options)
                proc = run('verify', '--manifest', self.written(bom + data), '-C', out)
                # The three files and the two folders.
                self.assertEqual((proc.returncode, text(proc.stdout), text(proc.stderr)),
                                 (0, '5 match, 0 differ, 0 failed, 0 skipped\n', ''))

    def test_nothing_outside_dir_is_looked_at(self):
        out, _, _ = self.extracted()
        os.symlink(self.work, os.path.join(out, 'link'))
        os.symlink(os.path.join('Sub', '..', '..', '..'), os.path.join(out, 'Docs', 'up'))
        os.symlink(self.outside, os.path.join(out, 'file-link.txt'))
        m = self.written
        cases = [  # (record path, file, the line on standard error; None: a difference instead)
            ('dotdot', '../outside.txt', 'outside DIR: "../outside.txt"'),
            ('deeper dotdot', 'Docs/Sub/../../../outside.txt', 'outside DIR: "Docs/Sub/../../../outside.txt"'),
            ('absolute', self.outside, 'outside DIR: "%s"' % self.outside),
            ('dot', './Docs/a.txt', 'outside DIR: "./Docs/a.txt"'),
            ('empty part', 'Docs//a.txt', 'outside DIR: "Docs//a.txt"'),
            ('folder link', 'link/outside.txt', 'outside DIR: "link/outside.txt" goes through a symbolic link'),
            ('folder link below', 'Docs/up/outside.txt', 'outside DIR: "Docs/up/outside.txt" goes through a symbolic link'),
            ('file link', 'file-link.txt', None),
        ]
        # Every record has the bytes of the file outside: none of them may count as a match.
        manifest = m(self.line('Docs/ea', 'Docs/a.txt', b'alpha') +
                     b''.join(self.line(path, file, self.OUTSIDE) for path, file, _ in cases))
        log = os.path.join(self.fresh_dir('trace'), 'calls')
        # LeakSanitizer cannot work under ptrace; a sanitizer build is checked for leaks elsewhere.
        env = dict(os.environ, ASAN_OPTIONS=(os.environ.get('ASAN_OPTIONS', '') + ':detect_leaks=0').lstrip(':'))
        proc = subprocess.run(['strace', '-f', '-qq', '-o', log, '-e', 'trace=%file', CLI, 'verify', '--manifest',
                               manifest, '-C', out], capture_output=True, timeout=60, env=env)
        failed = [c for c in cases if c[2]]
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        self.assertLines(proc, ['file link: not a file', '1 match, 1 differ, %d failed, 0 skipped' % len(failed)],
                         ['varnex-cli: %s: %s: %s' % (manifest, path, why) for path, _, why in failed])
        with open(log, encoding='utf-8', errors='replace') as f:
            calls = [l for l in f if 'outside.txt' in l]
        self.assertEqual(calls, [], 'a name outside DIR was looked up')

    def measured(self, *args):
        """Runs the tool; its status, output, error output, peak memory in MiB and seconds taken.
        The peak is the tool's own, as GNU time reports it: a child's high-water mark starts at
        its parent's size when forked, and this test process is larger than the tool."""
        with tempfile.TemporaryFile(dir=self.work) as out, tempfile.TemporaryFile(dir=self.work) as err:
            started = time.monotonic()
            child = subprocess.Popen(['/usr/bin/time', '-q', '-f', '\nvarnex-test-peak-kib %M', CLI] + list(args),
                                     stdout=out, stderr=err)
            child.wait()
            took = time.monotonic() - started
            out.seek(0)
            err.seek(0)
            errors, _, peak = text(err.read()).rpartition('\nvarnex-test-peak-kib ')
            return child.returncode, text(out.read()), errors, int(peak) / 1024, took

    def test_manifests_refused_whole(self):
        out, _, data = self.extracted()
        records = [json.loads(l) for l in data.splitlines()]
        work = self.fresh_dir('refused')
        fifo = os.path.join(work, 'fifo')
        os.mkfifo(fifo)
        huge = os.path.join(work, 'huge.jsonl')
        with open(huge, 'wb') as f:  # one line of 1 GB, sparse, so that the test costs no disk
            f.write(b'{"path": "')
            f.truncate(1 << 30)
        pretty = self.written(b''.join(json.dumps(r, indent=2).encode() + b'\n' for r in records))
        cases = [  # (what, manifest, status, standard error)
            ('missing', os.path.join(work, 'none.jsonl'), 3, 'cannot open the manifest: No such file or directory'),
            ('folder', work, 3, 'a folder, not a manifest'),
            ('device', '/dev/zero', 3, 'not a regular file, so not a manifest'),
            ('fifo', fifo, 3, 'not a regular file, so not a manifest'),
            ('empty', self.written(b''), 3, 'holds no manifest record: an empty file'),
            ('blank lines', self.written(b'\n  \n\r\n'), 3, 'holds no manifest record: an empty file'),
            ('jq .', pretty, 3, 'not JSON Lines: one JSON text over several lines (pretty-printed, as `jq .` writes it); '
                                'a manifest holds one record a line (`jq -c .` writes it so)'),
            ('array', self.written(json.dumps(records).encode() + b'\n'), 3,
             'not JSON Lines: line 1 is a JSON array; a manifest holds one record a line'),
            ('backup', self.backup, 3, 'not a manifest (JSON Lines): line 1: not JSON at byte 1: syntax error while '
                                       'parsing value - invalid literal'),
            ('1 GB line', huge, 3, 'line 1 is longer than 1 MiB'),
        ]
        for what, manifest, status, error in cases:
            with self.subTest(what):
                got, stdout, stderr, mib, took = self.measured('verify', '--manifest', manifest, '-C', out)
                self.assertEqual((got, stdout, stderr), (status, '', 'varnex-cli: %s: %s\n' % (manifest, error)))
                self.assertLess(mib, 64)
                self.assertLess(took, 5)
        # Lines of JSON that are no records: each fails, and the manifest as a whole too.
        got, stdout, stderr, _, _ = self.measured('verify', '--manifest', self.written(b'{"a": 1}\n{"path": "x"}\n'), '-C', out)
        self.assertEqual((got, stdout), (1, '0 match, 0 differ, 2 failed, 0 skipped\n'))
        self.assertIn('line 2: not a manifest record: no "outcome"', stderr)
        self.assertIn(': holds no manifest record\n', stderr)

    def test_lines_that_fail(self):
        out, _, _ = self.extracted()
        big = b'{"path": "' + b'a/' * (3 << 20) + b'"}\n'  # 6 MiB
        cases = [  # (the line, the line's message on standard error)
            (big, 'line 2: longer than 1 MiB: not a manifest record'),
            (self.line('deep', 'a/' * 257 + 'x.txt', b'x'), 'deep: more than 256 folders deep: extract writes no such file'),
            (b'{"path": "cut", "size": 1\n', 'line 4: not a manifest record: not JSON at byte 26: syntax error while '
                                             'parsing object - unexpected end of input; expected \'}\''),
            (b'{"path": "x"} trailing\n', 'line 5: not a manifest record: not JSON at byte 17: syntax error while '
                                          'parsing value - invalid literal; expected end of input'),
            (self.line('negative', 'top.txt', size=-1), 'line 6: not a manifest record: "size" is not a whole number of 0 or more'),
            (self.line('no digest', 'top.txt', sha256=None), 'line 7: not a manifest record: a restored element without a '
                                                              '"sha256" of 64 hex digits'),
            (self.line('twice', 'top.txt', b'top')[:-2] + b', "file": "x"}\n', 'line 8: not a manifest record: "file" given twice'),
            (self.line('Docs/Sub/ec', None, outcome='failed', message='cannot be read: Input/output error (0x8003001D)'),
             'Docs/Sub/ec: not restored (failed: cannot be read: Input/output error (0x8003001D))'),
            (self.line('top', None, outcome='exists', message='"top.txt" exists'), 'top: not restored (exists: "top.txt" exists)'),
            (self.line('raw', None, outcome='skipped', message='not a backup entry'), 'raw: not restored (skipped: not a backup entry)'),
        ]
        manifest = self.written(self.line('Docs/ea', 'Docs/a.txt', b'alpha') + b''.join(l for l, _ in cases))
        got, stdout, stderr, mib, _ = self.measured('verify', '--manifest', manifest, '-C', out)
        self.assertEqual((got, stdout), (1, '1 match, 0 differ, %d failed, 1 skipped\n' % (len(cases) - 1)), stderr)
        self.assertEqual(stderr.splitlines(), ['varnex-cli: %s: %s' % (manifest, why) for _, why in cases])
        self.assertLess(mib, 64)
        # A deep path with --extra, whose names are kept: each part once (every leading part of
        # a path of 100,000 parts took gigabytes).
        deep = self.written(self.line('top', 'top.txt', b'top') + self.line('deep', 'a/' * 100000 + 'x', b''))
        got, stdout, stderr, mib, _ = self.measured('verify', '--manifest', deep, '-C', out, '--extra')
        self.assertEqual((got, stdout), (1, 'Docs: extra\n1 match, 0 differ, 1 failed, 0 skipped\n'), stderr)
        self.assertIn('deep: more than 256 folders deep', stderr)
        self.assertLess(mib, 64)

    def test_read_error(self):
        # The manifest is read in blocks of 256 KiB; the second read fails. Its records name
        # files that are missing, so that the manifest's are the only reads.
        manifest = self.written(b''.join(self.line('gone %04d' % i, 'gone/%04d.txt' % i, b'x' * i) for i in range(2000)))
        self.assertGreater(os.path.getsize(manifest), 256 << 10)
        tracer = traced(['verify', '--manifest', manifest, '-C', self.fresh_dir('empty')], 'read', 'error=EIO:when=2',
                        path=manifest)
        stdout, stderr = tracer.communicate(timeout=60)
        self.assertEqual(tracer.returncode, 1, text(stderr))
        summary = text(stdout).splitlines()[-1]
        missing = len(text(stdout).splitlines()) - 1
        self.assertTrue(0 < missing < 2000, missing)
        self.assertEqual(summary, '0 match, %d differ, 1 failed, 0 skipped' % missing)
        self.assertRegex(text(stderr), r'^varnex-cli: %s: line %d: the manifest cannot be read from here on: '
                                       r'Input/output error\n$' % (re.escape(manifest), missing + 1))

    def test_printed_words_are_escaped(self):
        out, _, _ = self.extracted()
        evil = 'x\n999 match, 0 differ, 0 failed, 0 skipped\n\x1b]0;owned\x07\u009b31m'
        shown = 'x\\x0A999 match, 0 differ, 0 failed, 0 skipped\\x0A\\x1B]0;owned\\x07\\x9B31m'
        with open(os.path.join(out, 'extra\x1b[2J'), 'wb') as f:
            f.write(b'not named')
        manifest = self.written(self.line(evil, 'missing.txt', b'') +
                                self.line(evil, '../' + evil, b'') +
                                self.line(evil, None, outcome='failed', message=evil) +
                                self.line('Docs/ea', 'Docs/a.txt', b'alpha'))
        got, stdout, stderr, _, _ = self.measured('verify', '--manifest', manifest, '-C', out, '--extra')
        self.assertEqual(got, 1)
        self.assertEqual(stdout.splitlines(), [shown + ': missing', 'Docs/Sub: extra', 'extra\\x1B[2J: extra', 'top.txt: extra',
                                               '1 match, 1 differ, 2 failed, 0 skipped'])
        self.assertEqual(stderr.splitlines(), ['varnex-cli: %s: %s: outside DIR: "../%s"' % (manifest, shown, shown),
                                               'varnex-cli: %s: %s: not restored (failed: %s)' % (manifest, shown, shown)])
        for where in (stdout, stderr):
            self.assertFalse(re.search('[\x00-\x09\x0b-\x1f\x7f-\x9f]', where), where)


def nested_storages(path, depth, broken_links=False):
    """A version 3 file of nothing but folders named "d", each inside the one before; with
    `broken_links`, every folder also links to a sibling that does not exist."""
    entries = depth + 1
    dir_sectors = (entries * 128 + 511) // 512
    fat_sectors = 1
    while fat_sectors * 128 < fat_sectors + dir_sectors:
        fat_sectors += 1
    assert fat_sectors <= 109
    header = bytearray(512)
    header[0:8] = bytes.fromhex('D0CF11E0A1B11AE1')
    struct.pack_into('<HHHHH', header, 24, 0x3E, 3, 0xFFFE, 9, 6)
    struct.pack_into('<IIIIIIIII', header, 40, 0, fat_sectors, fat_sectors, 0, 4096, 0xFFFFFFFE, 0,
                     0xFFFFFFFE, 0)
    for i in range(109):
        struct.pack_into('<I', header, 76 + 4 * i, i if i < fat_sectors else 0xFFFFFFFF)
    fat = [0xFFFFFFFD] * fat_sectors + [fat_sectors + i + 1 for i in range(dir_sectors)]
    fat[-1] = 0xFFFFFFFE
    fat += [0xFFFFFFFF] * (fat_sectors * 128 - len(fat))
    directory = bytearray(dir_sectors * 512)
    for i in range(entries):
        name = ('Root Entry' if i == 0 else 'd').encode('utf-16-le')
        at = i * 128
        directory[at:at + len(name)] = name
        struct.pack_into('<HBB', directory, at + 64, len(name) + 2, 5 if i == 0 else 1, 1)
        left = 0x7FFFFFF0 if broken_links and i > 0 else 0xFFFFFFFF
        struct.pack_into('<III', directory, at + 68, left, 0xFFFFFFFF, i + 1 if i < depth else 0xFFFFFFFF)
        struct.pack_into('<I', directory, at + 116, 0xFFFFFFFE)
    for i in range(entries, dir_sectors * 4):
        struct.pack_into('<III', directory, i * 128 + 68, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
    with open(path, 'wb') as f:
        f.write(header + struct.pack('<%dI' % len(fat), *fat) + directory)
    return path


class DeepFolders(CliCase):
    def test_depth_is_bounded(self):
        # Far deeper than any real backup: every command stops entering folders at a bound,
        # says so, and fails instead of running out of memory or open files.
        backup = nested_storages(os.path.join(self.work, 'deep.stg'), 5000)
        for args in (['check', backup], ['tree', backup], ['extract', backup, '-C', self.fresh_dir('deep')]):
            proc = run(*args)
            self.assertEqual(proc.returncode, 1, (args, text(proc.stderr)[-500:]))
            self.assertIn('deep are not entered', text(proc.stderr) + text(proc.stdout), args)
        target = self.fresh_dir('deep-depth')
        run('extract', backup, '-C', target)
        depth = max(len(os.path.relpath(d, target).split(os.sep)) for d, _, _ in os.walk(target))
        self.assertEqual(depth, 256)
        # The manifest says so too: the folder not entered has a failed record, so that a verify
        # of the manifest fails as the extract did.
        manifest = os.path.join(self.fresh_dir('deep-manifest'), 'm.jsonl')
        out = self.fresh_dir('deep-m')
        proc = run('extract', backup, '-C', out, '--manifest', manifest)
        self.assertEqual(proc.returncode, 1)
        with open(manifest, encoding='utf-8') as f:
            failed = [r for r in map(json.loads, f) if r['outcome'] == 'failed']
        self.assertEqual(len(failed), 1, failed)
        self.assertIn('deep are not entered', failed[0]['message'])
        proc = run('verify', '--manifest', manifest, '-C', out)
        self.assertEqual(proc.returncode, 1, text(proc.stdout))
        self.assertIn('deep are not entered', text(proc.stderr))
        self.assertIn(' 0 differ, 1 failed', text(proc.stdout))

    def test_problems_of_a_deep_damaged_file_are_bounded(self):
        # A damaged folder list at each of 5000 levels: the first thousand problems are listed,
        # then one line says there are more.
        backup = nested_storages(os.path.join(self.work, 'deep-damaged.stg'), 5000, broken_links=True)
        proc = run('check', '--quiet', backup)
        self.assertEqual(proc.returncode, 1, text(proc.stderr)[-500:])
        lines = text(proc.stdout).splitlines()
        self.assertEqual(sum('damaged' in l for l in lines[:1000]), 1000)
        self.assertIn('more problems are not listed', lines[1000])
        self.assertLess(max(len(l) for l in lines), 2 * 260 + 200)


# ---------------------------------------------------------------------------------------------
class Manifests(CliCase):
    """Where extract --manifest writes: never the backup, a whole manifest or none, standard
    output when asked, and a run that stops at once on a signal whatever the manifest's reader
    does."""

    BIG = rnd(3 << 20 | 12345)  # larger than the ring's buffers, small or large

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The tool and whatever it starts take their temporary files here.
        cls._tmpdir = os.environ.get('TMPDIR')
        os.environ['TMPDIR'] = tempfile.mkdtemp(prefix='tmpdir-', dir=cls.work)
        # Enough records for a manifest of more than a pipe holds (64 KiB).
        cls.data = {('Docs', 'n%03d' % i): rnd(RNG.randrange(0, 400)) for i in range(400)}
        cls.data[('big',)] = cls.BIG
        layout = {('Docs',): None}
        for path, d in cls.data.items():
            layout[path] = entry(path[-1] + '.bin', d)
        cls.backup = make_backup(cls.work, os.path.join(cls.work, 'm.stg'), layout)

    @classmethod
    def tearDownClass(cls):
        if cls._tmpdir is None:
            os.environ.pop('TMPDIR', None)
        else:
            os.environ['TMPDIR'] = cls._tmpdir
        super().tearDownClass()

    def assertDigests(self, lines):
        """`lines` are the manifest of the whole backup, each record with its bytes' digest."""
        records = {r['path']: r for r in map(json.loads, lines)}
        self.assertEqual(records.pop('Docs')['kind'], 'folder')
        self.assertEqual(len(records), len(self.data))
        for path, d in self.data.items():
            r = records['/'.join(path)]
            self.assertEqual((r['outcome'], r['sha256']), ('restored', hashlib.sha256(d).hexdigest()), path)

    @staticmethod
    def old_manifest(folder):
        """A manifest of an earlier run in `folder`, which a run that fails must leave as it was."""
        manifest = os.path.join(folder, 'm.jsonl')
        with open(manifest, 'w') as f:
            f.write('old\n')
        return manifest

    def assertNothingHidden(self, folder):
        hidden = [n for n in os.listdir(folder) if n.startswith('.varnex-')]
        self.assertEqual(hidden, [], 'a temporary left in ' + folder)

    def mounted(self, *mount_args):
        """A mount of our own (as root), or a skip with the reason; unmounted at the end."""
        if os.geteuid() != 0:
            self.skipTest('mounting needs root')
        target = self.fresh_dir('mnt')
        proc = subprocess.run(['mount'] + list(mount_args) + [target], capture_output=True)
        if proc.returncode != 0:
            self.skipTest('cannot mount here: ' + text(proc.stderr).strip())
        self.addCleanup(subprocess.run, ['umount', '-l', target], check=True)
        return target

    def test_the_backup_is_never_the_manifest(self):
        # The backup in a folder of its own, named as the manifest in every way there is; each is
        # refused before DIR is made, and the backup keeps every byte.
        home = self.fresh_dir('self')
        backup = os.path.join(home, 'b.stg')
        with open(self.backup, 'rb') as src, open(backup, 'wb') as dst:
            dst.write(src.read())
        os.symlink('b.stg', os.path.join(home, 'link.jsonl'))
        os.symlink('link.jsonl', os.path.join(home, 'link2.jsonl'))
        os.symlink('.', os.path.join(home, 'here'))
        os.mkdir(os.path.join(home, 'sub'))
        with open(backup, 'rb') as f:
            original = hashlib.sha256(f.read()).hexdigest()

        def bind():
            return os.path.join(self.mounted('--bind', home), 'b.stg')

        def overlay():
            # Another device number: only the size, time and ends tell that it is the backup.
            upper, work = self.fresh_dir('upper'), self.fresh_dir('ovwork')
            top = self.mounted('-t', 'overlay', 'overlay', '-o', 'lowerdir=%s,upperdir=%s,workdir=%s' % (home, upper, work))
            self.assertNotEqual(os.stat(os.path.join(top, 'b.stg')).st_dev, os.stat(backup).st_dev)
            return os.path.join(top, 'b.stg')

        same = 'that is the backup file being read'
        cases = [  # (what, the manifest as given, relative to home, or a function that gives it; what the message says)
            ('by its name', 'b.stg', same),
            ('by its full path', backup, same),
            ('through a symbolic link', 'link.jsonl', same),
            ('through a link to a link', 'link2.jsonl', same),
            ('through ".."', 'sub/../b.stg', same),
            ('through a linked folder', 'here/b.stg', same),
            ('through a bind mount', bind, same),
            ('through an overlay mount', overlay, 'taken to be that file reached through another path'),
        ]
        for what, manifest, says in cases:
            with self.subTest(what):
                if callable(manifest):
                    manifest = manifest()
                out = os.path.join(home, 'out')
                proc = subprocess.run([CLI, 'extract', backup, '-C', out, '--manifest', manifest], cwd=home,
                                      capture_output=True, timeout=60)
                self.assertEqual(proc.returncode, 1, text(proc.stderr)[-2000:])
                self.assertIn('%s: the manifest cannot be written there: ' % manifest, text(proc.stderr)[-2000:])
                self.assertIn(says, text(proc.stderr))
                self.assertFalse(os.path.exists(out), 'DIR made though the manifest was refused')
                with open(backup, 'rb') as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), original)
                self.assertNothingHidden(home)
        # Standard output appended to the backup.
        proc = run('extract', backup, '-C', os.path.join(home, 'out'), '--manifest', '-', pre='exec >> "%s"' % backup)
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        self.assertIn('standard output: the manifest cannot be written there: ' + same, text(proc.stderr))
        with open(backup, 'rb') as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), original)

    def backup_of(self, name, data):
        """A backup of an entry for each path of `data` (at the top, or in a folder there)."""
        layout = {}
        for path, d in data.items():
            if len(path) > 1:
                layout.setdefault(path[:1], None)
            layout[path] = entry(path[-1] + '.bin', d)
        return make_backup(self.work, os.path.join(self.work, name), layout)

    def test_the_same_manifest_on_any_number_of_threads(self):
        # Entries of very different sizes in turn (large ones beside thousands of small ones, more
        # than the records that wait for an earlier digest at once): the small ones are hashed on
        # other threads while a large one still is, and their records must still come after it.
        data = {}
        for i in range(3):
            data[('L%d' % i,)] = rnd((5 << 20) + i * 777)
            for k in range(1500):
                data[('S%d' % i, 'e%04d' % k)] = rnd(RNG.randrange(0, 200))
        data[('empty',)] = b''
        backup = self.backup_of('sizes.stg', data)
        manifests = {}
        for jobs in ['1', '2', '3', '8']:
            with self.subTest(jobs=jobs):
                manifest = os.path.join(self.work, 'sizes-%s.jsonl' % jobs)
                proc = run('extract', backup, '-C', self.fresh_dir('sizes'), '--quiet', '--manifest', manifest, '--jobs', jobs)
                self.assertEqual(proc.returncode, 0, text(proc.stderr))
                with open(manifest, 'rb') as f:
                    manifests[jobs] = f.read()
                if jobs == '1':
                    records = [json.loads(l) for l in manifests[jobs].splitlines()]
                    digests = {r['path']: r['sha256'] for r in records if r.get('kind') != 'folder'}
                    self.assertEqual(digests, {'/'.join(p): hashlib.sha256(d).hexdigest() for p, d in data.items()})
                    # Each folder's record follows what it holds, as the walk leaves it.
                    order = [r['path'] for r in records]
                    for i in range(3):
                        self.assertLess(order.index('S%d/e1499' % i), order.index('S%d' % i))
                else:
                    # Byte for byte: the same records in the same order.
                    self.assertEqual(manifests[jobs], manifests['1'])

    def test_jobs_refused_before_anything_is_made(self):
        out = os.path.join(self.fresh_dir('jobs'), 'out')
        manifest = os.path.join(self.work, 'jobs.jsonl')
        for args, says in [(['--jobs', '0', '--manifest', manifest], '--jobs: Value 0 not in range'),
                           (['--jobs', '1025'], '--jobs: Value 1025 not in range'),
                           (['--jobs', 'many', '--manifest', manifest], '--jobs: Value many not in range')]:
            with self.subTest(args=args):
                proc = run('extract', self.backup, '-C', out, *args)
                self.assertEqual((proc.returncode, proc.stdout), (2, b''), text(proc.stderr))
                self.assertIn(says, text(proc.stderr))
                self.assertFalse(os.path.exists(out) or os.path.exists(manifest))

    def test_a_target_that_fills_up_keeps_the_records_true(self):
        # The target fills up part of the way through, on several threads: every record that
        # says restored names a file that is there with those bytes, the rest say failed, and
        # verify finds the tree as the manifest says.
        target = self.mounted('-t', 'tmpfs', '-o', 'size=6m', 'tmpfs')
        data = {}
        for i in range(6):
            data[('f%d' % i,)] = rnd((1 << 20) + i * 4099)
            for k in range(40):
                data[('f%d' % i + 'small', 'e%02d' % k)] = rnd(RNG.randrange(1, 5000))
        backup = self.backup_of('fills.stg', data)
        manifest = os.path.join(self.fresh_dir('fills'), 'm.jsonl')
        proc = run('extract', backup, '-C', target, '--quiet', '--manifest', manifest, '--jobs', '4')
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        self.assertIn('No space left on device', text(proc.stderr))
        with open(manifest, encoding='utf-8') as f:
            records = [json.loads(l) for l in f]
        outcomes = {r['outcome'] for r in records}
        self.assertEqual(outcomes, {'restored', 'failed'})
        for r in records:
            if r.get('kind') == 'folder' or r['path'] not in {'/'.join(p) for p in data}:
                continue
            with self.subTest(path=r['path']):
                on_disk = os.path.join(target, r['file']) if r['file'] else None
                if r['outcome'] == 'restored':
                    with open(on_disk, 'rb') as f:
                        self.assertEqual(r['sha256'], hashlib.sha256(f.read()).hexdigest())
                    self.assertEqual(r['sha256'], hashlib.sha256(data[tuple(r['path'].split('/'))]).hexdigest())
                else:
                    self.assertEqual((r['file'], r['sha256']), (None, None))
        proc = run('verify', '--manifest', manifest, '-C', target)
        self.assertRegex(text(proc.stdout), r'^\d+ match, 0 differ, \d+ failed, 0 skipped\n$', text(proc.stderr))

    def test_a_manifest_that_cannot_be_written_makes_nothing(self):
        home = self.fresh_dir('nothing')
        os.mkdir(os.path.join(home, 'folder'))
        for manifest, says in [('missing/m.jsonl', 'cannot be created: No such file or directory'),
                               ('folder', 'cannot be created: Is a directory'),
                               ('folder/', 'cannot be created: Is a directory'),
                               ('dangling.jsonl', 'cannot be created: No such file or directory')]:
            with self.subTest(manifest=manifest):
                if manifest == 'dangling.jsonl' and not os.path.lexists(os.path.join(home, manifest)):
                    os.symlink('nowhere/x.jsonl', os.path.join(home, manifest))
                proc = subprocess.run([CLI, 'extract', self.backup, '-C', 'out/deeper', '--manifest', manifest], cwd=home,
                                      capture_output=True, timeout=60)
                self.assertEqual(proc.returncode, 1, text(proc.stderr))
                self.assertIn('%s: the manifest %s' % (manifest, says), text(proc.stderr))
                self.assertFalse(os.path.exists(os.path.join(home, 'out')), 'DIR made though the manifest could not be')

    def test_whole_or_not_at_all(self):
        # An old manifest is replaced only by a complete one, keeping its permission bits; a run
        # whose manifest cannot be written to its end leaves it as it was, and no temporary.
        def tmpfs():
            return self.mounted('-t', 'tmpfs', '-o', 'size=64k', 'tmpfs')

        for what, folder, pre, says in [
                ('a full file system', tmpfs, None, 'No space left on device'),
                ('a file size limit', lambda: self.fresh_dir('limit'), 'ulimit -f 64', 'File too large')]:
            with self.subTest(what):
                folder = folder()
                manifest = self.old_manifest(folder)
                proc = run('extract', self.backup, '-C', self.fresh_dir('whole'), '--quiet', '--manifest', manifest, pre=pre)
                self.assertEqual(proc.returncode, 1, text(proc.stderr))
                self.assertIn('%s: the manifest could not be written: %s' % (manifest, says), text(proc.stderr))
                with open(manifest) as f:
                    self.assertEqual(f.read(), 'old\n')
                self.assertNothingHidden(folder)
        # Interrupted while the manifest is written (every write slowed down): the old one stays.
        folder = self.fresh_dir('interrupted')
        manifest = self.old_manifest(folder)
        tracer = traced(['extract', self.backup, '-C', self.fresh_dir('slow'), '--quiet', '--manifest', manifest], 'write',
                        'delay_exit=20000')
        try:
            pid = tool_pid(tracer)
            wait_for_file_in(pid, folder)
            os.kill(pid, signal.SIGTERM)
            _, stderr = tracer.communicate(timeout=30)
        finally:
            tracer.kill()
        self.assertEqual(tracer.returncode, 143, text(stderr))
        self.assertIn('%s: the manifest was not written: interrupted' % manifest, text(stderr))
        with open(manifest) as f:
            self.assertEqual(f.read(), 'old\n')
        self.assertNothingHidden(folder)

        folder = self.fresh_dir('replace')
        manifest = self.old_manifest(folder)
        os.chmod(manifest, 0o640)
        # Through a link, what it leads to is replaced and the link stays.
        os.symlink('m.jsonl', os.path.join(folder, 'link.jsonl'))
        proc = run('extract', self.backup, '-C', self.fresh_dir('replaced'), '--quiet', '--manifest',
                   os.path.join(folder, 'link.jsonl'))
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        self.assertEqual(stat.S_IMODE(os.stat(manifest).st_mode), 0o640)
        self.assertTrue(os.path.islink(os.path.join(folder, 'link.jsonl')))
        with open(manifest) as f:
            self.assertDigests(f)
        self.assertNothingHidden(folder)

    def test_standard_output(self):
        # Standard output holds the manifest alone: the summary goes to standard error.
        out = self.fresh_dir('stdout')
        proc = run('extract', self.backup, '-C', out, '--manifest', '-')
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        self.assertDigests(text(proc.stdout).splitlines())
        self.assertIn('%d restored, 0 failed, 0 skipped' % len(self.data), text(proc.stderr))
        self.assertNothingHidden(out)

    def test_a_signal_stops_the_run_whatever_the_reader_does(self):
        # A reader that never reads (a FIFO held open, a pipe), or none at all yet: SIGTERM ends
        # the run within a second, with 143, the hidden folders named or gone.
        def fifo_not_read(folder):
            path = os.path.join(folder, 'm.fifo')
            os.mkfifo(path)
            held = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            self.addCleanup(os.close, held)
            return ['--manifest', path], None, True

        def fifo_without_reader(folder):
            path = os.path.join(folder, 'lonely.fifo')
            os.mkfifo(path)
            return ['--manifest', path], None, False

        def pipe_not_read(folder):
            r, w = os.pipe()
            self.addCleanup(os.close, r)
            return ['--manifest', '-'], w, True

        for what, make, says in [('a FIFO nobody reads', fifo_not_read, 'the manifest is cut short: interrupted'),
                                 ('a FIFO without a reader', fifo_without_reader, None),
                                 ('standard output, a pipe nobody reads', pipe_not_read,
                                  'standard output: the manifest is cut short: interrupted')]:
            with self.subTest(what):
                folder = self.fresh_dir('signal')
                out = os.path.join(folder, 'out')
                args, stdout, started = make(folder)
                tool = subprocess.Popen([CLI, 'extract', self.backup, '-C', out, '--quiet'] + args,
                                        stdout=stdout if stdout is not None else subprocess.DEVNULL, stderr=subprocess.PIPE)
                if stdout is not None:
                    os.close(stdout)
                try:
                    # Until the manifest's writer is held up: the run has started and stopped moving.
                    deadline = time.time() + 20
                    while started and time.time() < deadline and not os.path.exists(out):
                        time.sleep(0.02)
                    time.sleep(0.5)
                    self.assertIsNone(tool.poll(), 'the run ended by itself')
                    self.assertEqual(os.path.exists(out), started)
                    asked = time.time()
                    tool.send_signal(signal.SIGTERM)
                    tool.wait(timeout=20)
                    took = time.time() - asked
                finally:
                    tool.kill()
                stderr = text(tool.stderr.read())
                tool.stderr.close()
                self.assertEqual(tool.returncode, 143, stderr)
                self.assertLess(took, 1.0)
                self.assertIn('interrupted by SIGTERM', stderr)
                if says:
                    self.assertIn(says, stderr)
                else:
                    self.assertNotIn('manifest', stderr)
                if started:
                    self.assertNothingHidden(out)
                else:
                    self.assertFalse(os.path.exists(out), 'DIR made before the manifest could be opened')

    def test_a_copy_that_fails_part_way_gives_the_next_file_its_own_digest(self):
        # Under a file size limit the first megabyte and a half of a.bin is written, and hashed,
        # before the write fails: none of it may reach the digest of the file after it.
        small = {'b': b'the file after the failed one', 'c': b''}  # by the entry's path
        backup = make_backup(self.work, os.path.join(self.work, 'limit.stg'), {
            ('a',): entry('a.bin', rnd(3 << 20 | 17)), ('b',): entry('b.txt', small['b']), ('c',): entry('c.txt', small['c'])})
        folder = self.fresh_dir('limit')
        manifest = os.path.join(folder, 'm.jsonl')
        proc = run('extract', backup, '-C', os.path.join(folder, 'out'), '--manifest', manifest, pre='ulimit -f 1536')
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        self.assertSummary(proc, 2, 1, 0)
        self.assertIn('File too large', text(proc.stderr))
        with open(manifest, encoding='utf-8') as f:
            records = {r['path']: r for r in map(json.loads, f)}
        self.assertEqual((records['a']['outcome'], records['a']['sha256']), ('failed', None))
        self.assertEqual({p: (records[p]['outcome'], records[p]['sha256']) for p in small},
                         {p: ('restored', hashlib.sha256(d).hexdigest()) for p, d in small.items()})

    def test_memory_and_threads_short(self):
        # Where the hashing thread cannot start, or memory is low, the run still completes with
        # the right digests, or fails saying why: never an abort.
        for what, how in [('no thread', 'thread'), ('ulimit -v 16384', 16384), ('ulimit -v 12288', 12288)]:
            with self.subTest(what):
                if how != 'thread' and SANITIZED:
                    self.skipTest('a sanitizer build reserves more address space than the limit leaves')
                folder = self.fresh_dir('short')
                manifest = os.path.join(folder, 'm.jsonl')
                args = ['extract', self.backup, '-C', os.path.join(folder, 'out'), '--quiet', '--manifest', manifest]
                if how == 'thread':
                    tracer = traced(args, 'clone,clone3', 'error=EAGAIN')
                    stdout, stderr = tracer.communicate(timeout=60)
                    status = tracer.returncode
                else:
                    proc = run(*args, pre='ulimit -v %d' % how)
                    status, stderr = proc.returncode, proc.stderr
                self.assertIn(status, (0, 1), text(stderr))
                if status == 0:
                    with open(manifest) as f:
                        self.assertDigests(f)
                else:
                    # Short of memory before the first digest, a dynamic varnex-cli cannot map
                    # libcrypto, and says so in the loader's words.
                    self.assertRegex(text(stderr), 'out of memory|cannot load libcrypto')
                    self.assertFalse(os.path.exists(manifest))
                if how in ('thread', 16384):
                    self.assertEqual(status, 0, text(stderr))
                self.assertNothingHidden(folder)


def main():
    global CLI, SANITIZED
    if sys.argv[1:] == ['--groups']:
        print('\n'.join(groups(globals(), __name__)))
        return
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    CLI = os.path.abspath(sys.argv[1])
    with open(CLI, 'rb') as f:
        SANITIZED = b'__asan_init' in f.read()
    unittest.main(argv=[sys.argv[0], sys.argv[2]] + sys.argv[3:], verbosity=2)


if __name__ == '__main__':
    main()
