#!/usr/bin/env python3
"""`varnex-cli mount` driven end to end through FUSE, on backups written by `gsf createole`.

    mount_test.py VARNEX_CLI GROUP [unittest options]
    mount_test.py --groups

Mounting needs /dev/fuse (and root, or fusermount3). Where it is missing the tests say so and are
skipped, except in CI (the CI variable set), which has both: there they fail.
"""

import errno
import hashlib
import os
import random
import signal
import subprocess
import sys
import threading
import time
import unittest

from test_groups import groups

from backup_fixture import (ARCHIVE, READ_ONLY, Patch, entry, filetime, make_backup, rename_elements, snapshot,
                            write_compound)
from cli_test import CliCase, text

CLI = None
RNG = random.Random(20270103)


def rnd(n):
    return RNG.randbytes(n)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def reachable(entry_no, name):
    """The name an element extract refuses is shown under: its entry number, then its name with
    the characters no file name holds replaced."""
    for c in '/\\:\0':
        name = name.replace(c, '_')
    return '%06d-%s' % (entry_no, name)


class MountCase(CliCase):
    def setUp(self):
        if os.access('/dev/fuse', os.R_OK | os.W_OK):
            return
        if os.environ.get('CI'):
            self.fail('no /dev/fuse in CI, which has one: the mount cannot be tried')
        self.skipTest('no /dev/fuse here (and this is not CI): the mount is not tried')

    def mount(self, backup, *options):
        """Mounts `backup` on a fresh folder in the foreground; unmounted again when the test ends.
        The process and the folder; what it says is in self.said()."""
        mnt = self.fresh_dir('mnt')
        log = open(os.path.join(self.work, 'mount-%s.log' % os.path.basename(mnt)), 'w+b')
        self.addCleanup(log.close)
        proc = subprocess.Popen([CLI, 'mount', backup, mnt] + list(options), stdout=subprocess.DEVNULL, stderr=log)
        self.addCleanup(self.unmount, proc, mnt)
        self.log = log
        deadline = time.monotonic() + 20
        while not os.path.ismount(mnt):
            if proc.poll() is not None:
                self.fail('the mount ended with %d before it was ready: %s' % (proc.returncode, self.said()))
            if time.monotonic() > deadline:
                self.fail('not mounted after 20 s: ' + self.said())
            time.sleep(0.01)
        return proc, mnt

    def said(self):
        self.log.flush()
        self.log.seek(0)
        return text(self.log.read())

    @staticmethod
    def unmount(proc, mnt):
        if os.path.ismount(mnt):
            subprocess.run(['fusermount3', '-u', '-z', mnt], capture_output=True, timeout=20)
        if proc.poll() is None:
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def extract(self, backup, *options):
        out = self.fresh_dir('extracted')
        proc = subprocess.run([CLI, 'extract', backup, '-C', out, '--quiet'] + list(options), capture_output=True, timeout=60)
        self.assertIn(proc.returncode, (0, 1), text(proc.stderr))
        return out

    def assertSameAsExtract(self, mnt, out, extra):
        """Every file extract made is in the mount with its bytes, size, time and mode, every folder
        with its mode; beyond them the mount holds `extra` (path -> bytes) and nothing else."""
        have, want = snapshot(mnt), snapshot(out)
        for path, item in want.items():
            self.assertIn(path, have)
            if item[0] == 'file':
                self.assertEqual(have[path], item, path)
                self.assertEqual(os.stat(os.path.join(mnt, path)).st_size, len(item[3]), path)
            else:
                self.assertEqual(have[path][:2], item[:2], path)
        beyond = {p: v for p, v in have.items() if p not in want}
        self.assertEqual({p: v[3] if v[0] == 'file' else None for p, v in beyond.items()}, extra)


# ---------------------------------------------------------------------------------------------
class SameAsExtract(MountCase):
    """The mounted backup holds what extract restores, byte for byte, with the same times and
    permissions, and every element extract refuses under its entry number."""

    def test_every_file_as_extract_gives_it(self):
        big = rnd(300_000)
        layout = {
            ('e_empty',): entry('empty.bin', b'', filetime(1980, 1, 1)),
            ('e_tiny',): entry('hello world.txt', b'hello\n', filetime(2021, 3, 4, 5, 6, 7, 1234567), 0),
            ('e_mini',): entry('mini.dat', rnd(3000), filetime(2001, 9, 9, 1, 46, 40), READ_ONLY),
            ('e_edge',): entry('edge.dat', rnd(4096), filetime(2010, 1, 2)),
            ('e_big',): entry('big.bin', big, filetime(2022, 12, 31, 23, 59, 59, 9999999), READ_ONLY | ARCHIVE),
            ('junk',): b'no header here',
            ('D',): None, ('D', 'x'): entry('x.txt', b'in D'), ('D', 'E'): None,
            ('D', 'E', 'y'): entry('y.txt', rnd(9000)),
            # Two elements whose headers give one name: extract restores the first.
            ('same1',): entry('same.txt', b'first'), ('same2',): entry('same.txt', b'second'),
            # Names no file may have.
            ('h_dotdot',): entry('..', b'dotdot'), ('h_slash',): entry('a/b', b'slash'),
            ('h_colon',): entry('c:x', b'colon'), ('h_empty',): entry('', b'empty'),
            ('h_nul',): entry('a\0b', b'nul'), ('h_long',): entry('L' * 256, b'long'),
            ('PSLASH',): None, ('PSLASH', 'in'): entry('in.txt', b'in a/b'),
        }
        backup = make_backup(self.work, os.path.join(self.work, 'same.stg'), layout)
        ids = Patch(backup).ids
        rename_elements(backup, {'PSLASH': 'a/b'})
        out = self.extract(backup)
        proc, mnt = self.mount(backup)
        later = max(ids['same1'], ids['same2'])
        first = 'first' if later == ids['same2'] else 'second'
        self.assertEqual(read(os.path.join(out, 'same.txt')), first.encode())
        extra = {reachable(later, 'same.txt'): b'second' if first == 'first' else b'first',
                 reachable(ids['h_dotdot'], '..'): b'dotdot', reachable(ids['h_slash'], 'a/b'): b'slash',
                 reachable(ids['h_colon'], 'c:x'): b'colon', reachable(ids['h_empty'], ''): b'empty',
                 reachable(ids['h_nul'], 'a\0b'): b'nul', reachable(ids['PSLASH'], 'a/b'): None,
                 os.path.join(reachable(ids['PSLASH'], 'a/b'), 'in.txt'): b'in a/b'}
        long_name = [n for n in os.listdir(mnt) if n.startswith('%06d-L' % ids['h_long'])]
        self.assertEqual(len(long_name), 1, os.listdir(mnt))
        self.assertLessEqual(len(long_name[0].encode()), 255)
        extra[long_name[0]] = b'long'
        self.assertSameAsExtract(mnt, out, extra)
        said = self.said()
        self.assertIn('1 stream is not shown: not backup entries', said)
        self.assertIn('shown as "%s"' % reachable(ids['h_slash'], 'a/b'), said)
        self.assertEqual(said.count('names that cannot be file names show as NNNNNN-NAME'), 1, said)
        self.assertIsNone(proc.poll())


# ---------------------------------------------------------------------------------------------
class Views(MountCase):
    """--raw shows every stream as stored, --salvage the entries sound but for their time,
    --orphans the entries no folder lists, in lost+found, as extract --orphans names them."""

    def test_raw_salvage_orphans(self):
        data = {n: rnd(5000 + i) for i, n in enumerate(('a', 'b', 'c'))}
        layout = {(n,): entry(n + '.txt', data[n]) for n in data}
        layout[('junk',)] = b'no header here'
        # A time before 1980 has no MS-DOS date: sound but for its time.
        layout[('old',)] = entry('old.txt', b'from 1975', filetime(1975, 1, 1))
        backup = make_backup(self.work, os.path.join(self.work, 'views.stg'), layout)
        p = Patch(backup)
        order = p.siblings(0)
        name_of = {i: n for n, i in p.ids.items()}
        # One entry of the root's list is passed over by its left sibling: no folder lists it.
        k = next(k for k in range(1, len(order)) if name_of[order[k]] in data)
        p.set_right(order[k - 1], order[k + 1] if k + 1 < len(order) else 0xFFFFFFFF)
        p.save()
        lost = order[k]
        listed = [name_of[i] for i in order if i != lost]

        def shown(n):
            return {'junk': {}, 'old': {}}.get(n, {n + '.txt': data.get(n)})

        plain = {}
        for n in listed:
            plain.update(shown(n))
        raw = {n: layout[(n,)] for n in listed}
        salvaged = dict(plain, **{'old.txt': b'from 1975'})
        lf = {'lost+found': None, os.path.join('lost+found', '%06d-%s.txt' % (lost, name_of[lost])): data[name_of[lost]]}
        cases = [([], plain), (['--raw'], raw), (['--salvage'], salvaged), (['--orphans'], dict(plain, **lf))]
        for options, want in cases:
            with self.subTest(options=options):
                proc, mnt = self.mount(backup, *options)
                have = {k: v[3] if v[0] == 'file' else None for k, v in snapshot(mnt).items()}
                self.assertEqual(have, want)
                if options == ['--salvage']:
                    # Without a time of its own: the backup file's.
                    self.assertEqual(os.stat(os.path.join(mnt, 'old.txt')).st_mtime_ns, os.stat(backup).st_mtime_ns)
                self.unmount(proc, mnt)
                self.assertEqual(proc.returncode, 0, self.said())
        # What --orphans shows is where extract --orphans puts it.
        out = self.extract(backup, '--orphans')
        proc, mnt = self.mount(backup, '--orphans')
        self.assertSameAsExtract(mnt, out, {})


# ---------------------------------------------------------------------------------------------
class ReadOnly(MountCase):
    """Every call that would change the mounted backup fails with EROFS, and the backup file
    stays as it was."""

    def test_changes_refused(self):
        backup = make_backup(self.work, os.path.join(self.work, 'ro.stg'),
                             {('f',): entry('f.txt', b'data'), ('D',): None, ('D', 'g'): entry('g.txt', b'g')})
        before = read(backup)
        proc, mnt = self.mount(backup)
        f, d = os.path.join(mnt, 'f.txt'), os.path.join(mnt, 'D')
        changes = [
            ('write', lambda: os.open(f, os.O_WRONLY)),
            ('read and write', lambda: os.open(f, os.O_RDWR)),
            ('append', lambda: os.open(f, os.O_WRONLY | os.O_APPEND)),
            ('truncate', lambda: os.truncate(f, 0)),
            ('create', lambda: os.open(os.path.join(mnt, 'new'), os.O_WRONLY | os.O_CREAT, 0o644)),
            ('mkdir', lambda: os.mkdir(os.path.join(d, 'sub'))),
            ('rename', lambda: os.rename(f, os.path.join(mnt, 'g.txt'))),
            ('rename folder', lambda: os.rename(d, os.path.join(mnt, 'E'))),
            ('chmod', lambda: os.chmod(f, 0o600)),
            ('chown', lambda: os.chown(f, 1, 1)),
            ('utime', lambda: os.utime(f, (0, 0))),
            ('unlink', lambda: os.unlink(f)),
            ('rmdir', lambda: os.rmdir(d)),
            ('symlink', lambda: os.symlink('f.txt', os.path.join(mnt, 'l'))),
            ('link', lambda: os.link(f, os.path.join(mnt, 'h'))),
            ('setxattr', lambda: os.setxattr(f, 'user.x', b'1')),
        ]
        for what, change in changes:
            with self.subTest(what):
                with self.assertRaises(OSError) as caught:
                    change()
                self.assertEqual(caught.exception.errno, errno.EROFS, caught.exception)
        self.assertIn('ro', read('/proc/self/mounts').decode().split(' ' + mnt + ' ')[1].split()[1].split(','))
        self.assertEqual(read(f), b'data')
        self.assertEqual(read(backup), before)


# ---------------------------------------------------------------------------------------------
class Readers(MountCase):
    """Several readers at once on one big entry each get its bytes."""

    def test_two_readers_at_once(self):
        big = rnd(24 << 20)
        small = {n: rnd(200 + 37 * i) for i, n in enumerate('pqrstuvw')}
        layout = {('big',): entry('big.bin', big)}
        layout.update({(n,): entry(n + '.txt', d) for n, d in small.items()})
        backup = make_backup(self.work, os.path.join(self.work, 'big.stg'), layout)
        proc, mnt = self.mount(backup)
        path = os.path.join(mnt, 'big.bin')
        failures = []

        def reader(seed, piece):
            # Pieces in an order of its own, from a descriptor of its own.
            rng = random.Random(seed)
            starts = list(range(0, len(big), piece))
            rng.shuffle(starts)
            fd = os.open(path, os.O_RDONLY)
            try:
                for at in starts:
                    got = os.pread(fd, piece, at)
                    if got != big[at:at + piece]:
                        failures.append((seed, at, len(got)))
                        return
            finally:
                os.close(fd)

        threads = [threading.Thread(target=reader, args=(seed, piece)) for seed, piece in ((1, 1 << 20), (2, 65536 + 17))]
        for t in threads:
            t.start()
        # Small files read meanwhile, through the same mount.
        for n, d in small.items():
            self.assertEqual(read(os.path.join(mnt, n + '.txt')), d)
        for t in threads:
            t.join(timeout=50)
        self.assertEqual(failures, [])
        self.assertEqual(hashlib.sha256(read(path)).digest(), hashlib.sha256(big).digest())


# ---------------------------------------------------------------------------------------------
class Damage(MountCase):
    """A backup that is cut short or written to while mounted gives read errors, never other
    bytes, and the mount goes on until it is unmounted."""

    def test_backup_changed_while_mounted(self):
        data = {n: rnd(300_000 + i) for i, n in enumerate('abc')}
        layout = {(n,): entry(n + '.bin', d) for n, d in data.items()}
        layout[('D',)] = None
        layout[('D', 'x')] = entry('x.txt', b'x')

        def shrink(path):
            os.truncate(path, os.path.getsize(path) // 2)

        def rewrite(path):
            # The same size, other bytes where the entries' data lies.
            size = os.path.getsize(path)
            with open(path, 'r+b') as f:
                f.seek(size // 3)
                f.write(bytes(size // 3))

        for how, change in (('cut short', shrink), ('rewritten', rewrite)):
            with self.subTest(how):
                backup = make_backup(self.work, os.path.join(self.work, 'damage-%s.stg' % how[:3]), layout)
                proc, mnt = self.mount(backup)
                self.assertEqual(read(os.path.join(mnt, 'a.bin')), data['a'])
                change(backup)
                for n in 'bc':
                    with self.assertRaises(OSError) as caught:
                        read(os.path.join(mnt, n + '.bin'))
                    self.assertEqual(caught.exception.errno, errno.EIO)
                with self.assertRaises(OSError) as caught:
                    os.listdir(os.path.join(mnt, 'D'))
                self.assertEqual(caught.exception.errno, errno.EIO)
                self.assertIsNone(proc.poll(), self.said())
                self.assertIn('the backup file changed while mounted', self.said())
                self.unmount(proc, mnt)
                self.assertEqual(proc.returncode, 0, self.said())


# ---------------------------------------------------------------------------------------------
class CutShort(MountCase):
    """A backup that ends inside an entry: with --salvage the entry shows with the bytes that
    exist, as extract --salvage writes it (size, bytes, time, mode), and is said to be partial once;
    without --salvage it is not shown."""

    def test_salvage_of_an_entry_the_backup_ends_inside(self):
        # (case, entries, bytes cut off the file's end, the entry cut): the file holds the tables,
        # then the mini stream, then the large entries, so the cut goes through data only.
        cases = [
            ('large entry', {'a.txt': rnd(5000), 'b.txt': rnd(300), 'z.txt': rnd(10240)}, 3000, 'z.txt'),
            ('mini stream', {'a.txt': rnd(1000), 'b.txt': rnd(3000)}, 1500, 'b.txt'),
        ]
        for case, data, cut, partial in cases:
            with self.subTest(case):
                path = write_compound(os.path.join(self.fresh_dir('cut'), 'cut.stg'),
                                      [(n[0], entry(n, d)) for n, d in data.items()])
                with open(path, 'r+b') as f:
                    f.truncate(os.path.getsize(path) - cut)
                whole = sorted(n for n in data if n != partial)
                proc, mnt = self.mount(path)
                self.assertEqual(sorted(os.listdir(mnt)), whole)
                self.unmount(proc, mnt)

                out = self.extract(path, '--salvage')
                kept = os.path.getsize(os.path.join(out, partial))
                self.assertTrue(0 < kept < len(data[partial]), kept)
                proc, mnt = self.mount(path, '--salvage')
                self.assertSameAsExtract(mnt, out, {})
                self.assertEqual(read(os.path.join(mnt, partial)), data[partial][:kept])
                # Read again from the middle to past the end: the bytes that exist, then the end.
                with open(os.path.join(mnt, partial), 'rb') as f:
                    f.seek(kept // 2)
                    self.assertEqual(f.read(len(data[partial])), data[partial][kept // 2:kept])
                said = [l for l in self.said().splitlines() if 'in part' in l]
                self.assertEqual(said, ['varnex-cli: %s: %s: shown in part: %d of %d bytes: the backup ends inside this entry'
                                        % (path, partial, kept, len(data[partial]))])
                self.unmount(proc, mnt)
                self.assertEqual(proc.returncode, 0, self.said())


# ---------------------------------------------------------------------------------------------
class Lifetime(MountCase):
    """The mount lasts until it is unmounted or the program is told to stop; either way it ends
    with the folder unmounted and status 0. --background returns once the folder is mounted."""

    def test_signals_and_unmount_end_it(self):
        backup = make_backup(self.work, os.path.join(self.work, 'life.stg'), {('f',): entry('f.txt', b'data')})
        for how in ('SIGTERM', 'SIGINT', 'SIGHUP', 'fusermount3 -u'):
            with self.subTest(how):
                proc, mnt = self.mount(backup)
                self.assertEqual(read(os.path.join(mnt, 'f.txt')), b'data')
                if how.startswith('SIG'):
                    proc.send_signal(getattr(signal, how))
                else:
                    subprocess.run(['fusermount3', '-u', mnt], check=True, timeout=20)
                self.assertEqual(proc.wait(timeout=20), 0, self.said())
                self.assertFalse(os.path.ismount(mnt))
                self.assertEqual(os.listdir(mnt), [])

    def test_background(self):
        backup = make_backup(self.work, os.path.join(self.work, 'bg.stg'), {('f',): entry('f.txt', b'data')})
        mnt = self.fresh_dir('bg')
        proc = subprocess.run([CLI, 'mount', backup, mnt, '--background'], capture_output=True, timeout=20)
        self.addCleanup(lambda: os.path.ismount(mnt) and subprocess.run(['fusermount3', '-u', '-z', mnt]))
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        # Mounted when the command returns, not some time later.
        self.assertTrue(os.path.ismount(mnt))
        self.assertEqual(read(os.path.join(mnt, 'f.txt')), b'data')
        subprocess.run(['fusermount3', '-u', mnt], check=True, timeout=20)
        self.assertFalse(os.path.ismount(mnt))


# ---------------------------------------------------------------------------------------------
class Refusals(MountCase):
    """What keeps a mount from being made is said in words, with the statuses of the other
    commands, and nothing is mounted."""

    def test_unfit_file_or_folder(self):
        backup = make_backup(self.work, os.path.join(self.work, 'ok.stg'), {('f',): entry('f.txt', b'data')})
        not_backup = os.path.join(self.work, 'plain.txt')
        with open(not_backup, 'w') as f:
            f.write('not a compound file\n')
        full = self.fresh_dir('full')
        open(os.path.join(full, 'x'), 'w').close()
        cases = [  # (FILE, DIR, status, words)
            (backup, os.path.join(self.work, 'missing'), 1, 'no such folder'),
            (backup, not_backup, 1, 'is not a folder'),
            (backup, full, 1, 'is not empty'),
            (not_backup, self.fresh_dir('empty'), 3, 'plain.txt'),
            (os.path.join(self.work, 'none.stg'), self.fresh_dir('empty'), 3, 'none.stg'),
        ]
        for file, folder, status, words in cases:
            with self.subTest(words):
                proc = subprocess.run([CLI, 'mount', file, folder], capture_output=True, timeout=20)
                self.assertEqual(proc.returncode, status, text(proc.stderr))
                self.assertIn(words, text(proc.stderr))
                self.assertEqual(len(text(proc.stderr).splitlines()), 1, text(proc.stderr))
                self.assertFalse(os.path.ismount(folder))


def main():
    global CLI
    if sys.argv[1:] == ['--groups']:
        print('\n'.join(groups(globals(), __name__)))
        return
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    CLI = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], sys.argv[2]] + sys.argv[3:], verbosity=2)


if __name__ == '__main__':
    main()
