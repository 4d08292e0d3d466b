#!/usr/bin/env python3
"""varnex-cli as users of other archivers expect it: cat of an entry's contents, the ways of
handling an existing file, patterns and filters, find, dry runs.

    habits_test.py VARNEX_CLI GROUP [unittest options]
    habits_test.py --groups

GROUP is one of the test classes below; ctest runs each as its own test.
"""

import json
import os
import shutil
import sys
import unittest

import cli_test
from cli_test import run, text
from test_groups import groups

from backup_fixture import READ_ONLY, entry, filetime, filetime_to_ns, make_backup, rename_elements, snapshot



class Case(cli_test.CliCase):
    def assertSummary(self, proc, summary):
        self.assertEqual(text(proc.stdout).splitlines()[-1:], [summary], text(proc.stderr))


ENTRY_TIME = filetime(2020, 5, 17, 8, 30, 0)
DATA = b'as the backup has it\n'
OLD = b'what was on disk\n'


class Overwrite(Case):
    """Each --overwrite mode against what may be in the way; the backup is never replaced."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.backup = make_backup(cls.work, os.path.join(cls.work, 'o.stg'), {
            ('doc',): entry('doc.txt', DATA, ENTRY_TIME),
            # Two entries of one name in one folder.
            ('Twice',): None, ('Twice', 'a'): entry('x.txt', b'first'), ('Twice', 'b'): entry('x.txt', b'second'),
        })

    def existing(self, kind):
        """A folder holding doc.txt as `kind` says: older or newer than the entry, or read-only."""
        out = self.fresh_dir(kind)
        path = os.path.join(out, 'doc.txt')
        with open(path, 'wb') as f:
            f.write(OLD)
        entry_ns = filetime_to_ns(ENTRY_TIME)
        when = entry_ns + 3600 * 10**9 if kind == 'newer' else entry_ns - 3600 * 10**9
        os.utime(path, ns=(when, when))
        if kind == 'read-only':
            os.chmod(path, 0o444)
        return out

    def test_modes_against_an_existing_file(self):
        # (mode, what is in the way, exit status, summary, doc.txt afterwards, doc (1).txt)
        cases = [
            ('never', 'older', 1, '0 restored, 1 failed, 0 skipped', OLD, None),
            ('never', 'read-only', 1, '0 restored, 1 failed, 0 skipped', OLD, None),
            ('skip', 'older', 0, '0 restored, 0 failed, 1 skipped', OLD, None),
            ('skip', 'read-only', 0, '0 restored, 0 failed, 1 skipped', OLD, None),
            ('skip', 'newer', 0, '0 restored, 0 failed, 1 skipped', OLD, None),
            ('rename', 'older', 0, '1 restored, 0 failed, 0 skipped', OLD, DATA),
            ('rename', 'read-only', 0, '1 restored, 0 failed, 0 skipped', OLD, DATA),
            ('newer', 'older', 0, '1 restored, 0 failed, 0 skipped', DATA, None),
            ('newer', 'read-only', 0, '1 restored, 0 failed, 0 skipped', DATA, None),
            ('newer', 'newer', 0, '0 restored, 0 failed, 1 skipped', OLD, None),
            ('always', 'newer', 0, '1 restored, 0 failed, 0 skipped', DATA, None),
            ('always', 'read-only', 0, '1 restored, 0 failed, 0 skipped', DATA, None),
        ]
        for mode, kind, status, summary, after, beside in cases:
            with self.subTest(mode=mode, existing=kind):
                out = self.existing(kind)
                before = snapshot(out)
                proc = run('extract', self.backup, 'doc', '-C', out, '--overwrite=' + mode)
                self.assertEqual(proc.returncode, status, text(proc.stderr))
                self.assertSummary(proc, summary)
                now = snapshot(out)
                self.assertEqual(now['doc.txt'][3], after)
                if after == OLD:
                    self.assertEqual(now['doc.txt'], before['doc.txt'], 'left exactly as it was')
                else:
                    # Replaced: the entry's time, the old file's permission bits.
                    self.assertEqual(now['doc.txt'][2], filetime_to_ns(ENTRY_TIME))
                    self.assertEqual(now['doc.txt'][1], before['doc.txt'][1])
                self.assertEqual(now.get('doc (1).txt', (None,) * 4)[3], beside)
                # Nothing else appears: no temporary file, no other name.
                self.assertEqual(sorted(now), sorted(['doc.txt'] + (['doc (1).txt'] if beside else [])))
                if status == 0 and mode in ('skip', 'newer') and after == OLD:
                    self.assertEqual(text(proc.stderr), '', 'left as asked: no failure, no message')

    def test_rename_counts_on(self):
        out = self.existing('older')
        for n in (1, 2, 3):
            proc = run('extract', self.backup, 'doc', '-C', out, '--overwrite=rename', '-v')
            self.assertEqual(proc.returncode, 0, text(proc.stderr))
            self.assertEqual(text(proc.stdout).splitlines()[0], 'doc  (written as doc (%d).txt)' % n)
        self.assertEqual(sorted(os.listdir(out)), ['doc (1).txt', 'doc (2).txt', 'doc (3).txt', 'doc.txt'])

    def test_rename_writes_an_entry_asked_for_twice_once(self):
        # Two PATHs that both reach one entry, with its name taken on disk: it is written once,
        # beside what was there, not once for each PATH. Two entries of one name stay two.
        cases = [
            (['doc', 'doc'], ['doc.txt'], {'doc (1).txt': DATA}),
            (['d*', 'doc'], ['doc.txt'], {'doc (1).txt': DATA}),
            (['Twice', 'Twice/a', 'Twice/b'], ['Twice/x.txt'], {'Twice/x (1).txt': b'first', 'Twice/x (2).txt': b'second'}),
        ]
        for paths, there, written in cases:
            with self.subTest(paths=paths):
                out = self.fresh_dir('asked-twice')
                for p in there:
                    os.makedirs(os.path.dirname(os.path.join(out, p)), exist_ok=True)
                    with open(os.path.join(out, p), 'wb') as f:
                        f.write(OLD)
                proc = run('extract', self.backup, *paths, '-C', out, '--overwrite=rename')
                self.assertEqual(proc.returncode, 0, text(proc.stderr))
                self.assertSummary(proc, '%d restored, 0 failed, 0 skipped' % len(written))
                got = {p: v[3] for p, v in snapshot(out).items() if v[0] == 'file'}
                self.assertEqual(got, dict({p: OLD for p in there}, **written))

    def test_two_entries_of_one_name_in_a_run(self):
        # rename writes the second beside the first; the other modes keep today's rule: the later
        # one fails, naming the first.
        for mode, status, files in [('rename', 0, {'x.txt': b'first', 'x (1).txt': b'second'}),
                                    ('always', 1, {'x.txt': b'first'}), ('skip', 1, {'x.txt': b'first'}),
                                    ('newer', 1, {'x.txt': b'first'})]:
            with self.subTest(mode=mode):
                out = self.fresh_dir('twice')
                proc = run('extract', self.backup, 'Twice', '-C', out, '--overwrite=' + mode)
                self.assertEqual(proc.returncode, status, text(proc.stderr))
                got = {os.path.basename(p): v[3] for p, v in snapshot(out).items() if v[0] == 'file'}
                self.assertEqual(got, files)
                if status:
                    self.assertIn('restored in this run', text(proc.stderr))

    def test_the_backup_in_the_way(self):
        # The backup itself has the entry's name in DIR: never replaced, whatever the mode.
        for mode, status in [('never', 1), ('skip', 0), ('rename', 0), ('newer', 1), ('always', 1)]:
            with self.subTest(mode=mode):
                out = self.fresh_dir('self')
                backup = os.path.join(out, 'doc.txt')
                shutil.copyfile(self.backup, backup)
                # Older than the entry, so that newer would replace any other file.
                os.utime(backup, ns=(0, 0))
                before = snapshot(out)
                proc = run('extract', backup, 'doc', '-C', out, '--overwrite=' + mode)
                self.assertEqual(proc.returncode, status, text(proc.stderr))
                now = snapshot(out)
                self.assertEqual(now['doc.txt'], before['doc.txt'])
                if status:
                    self.assertIn('backup', text(proc.stderr))
                self.assertEqual('doc (1).txt' in now, mode == 'rename')


class CatContents(Case):
    """cat gives what extract writes; cat --raw the stream as stored."""

    def test_entry_and_stream(self):
        backup = make_backup(self.work, os.path.join(self.work, 'c.stg'), {
            ('e',): entry('e.txt', DATA, ENTRY_TIME), ('raw',): b'no header here',
        })
        out = self.fresh_dir('cat')
        self.assertEqual(run('extract', backup, 'e', '-C', out).returncode, 0)
        with open(os.path.join(out, 'e.txt'), 'rb') as f:
            restored = f.read()
        cases = [  # (arguments, exit status, standard output, a piece of standard error)
            (['cat', backup, 'e'], 0, restored, ''),
            (['cat', '--raw', backup, 'e'], 0, entry('e.txt', DATA, ENTRY_TIME), ''),
            (['cat', '--raw', backup, 'raw'], 0, b'no header here', ''),
            (['cat', backup, 'raw'], 1, b'', 'not a backup entry'),
        ]
        for args, status, stdout, stderr in cases:
            with self.subTest(args=args[:-2]):
                proc = run(*args)
                self.assertEqual((proc.returncode, proc.stdout), (status, stdout), text(proc.stderr))
                self.assertIn(stderr, text(proc.stderr))
                if status:
                    self.assertIn('--raw', text(proc.stderr))


LAYOUT = {  # element names are the entries' names, as backups have them
    ('Docs',): None,
    ('Docs', 'a.txt'): entry('a.txt', b'a', filetime(2019, 1, 1)),
    ('Docs', 'b.TXT'): entry('b.TXT', b'b' * 3000, filetime(2021, 6, 1)),
    ('Docs', 'c.pdf'): entry('c.pdf', b'c' * 100, filetime(2023, 3, 3)),
    ('Docs', 'Sub'): None,
    ('Docs', 'Sub', 'd.txt'): entry('d.txt', b'd' * 2000, filetime(2022, 2, 2)),
    ('Docs', 'Tmp'): None,
    ('Docs', 'Tmp', 'e.tmp'): entry('e.tmp', b'e', filetime(2022, 2, 2)),
    ('Music',): None,
    ('Music', 'song.mp3'): entry('song.mp3', b'm' * 5000, filetime(2018, 8, 8)),
    ('Empty',): None,
    ('PCTRL',): entry('c1.txt', b'control', filetime(2020, 1, 1)),  # renamed c\x01d.txt
    ('PSTAR',): entry('star.txt', b'a star', filetime(2020, 1, 1)),  # renamed st*r.txt
    ('top',): b'not an entry',
}
RENAMES = {'PCTRL': 'c\x01d.txt', 'PSTAR': 'st*r.txt'}


class OnLayout(Case):
    """Tests on one backup of LAYOUT."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.backup = make_backup(cls.work, os.path.join(cls.work, 'layout.stg'), LAYOUT)
        rename_elements(cls.backup, RENAMES)


class Patterns(OnLayout):
    """PATH patterns over printed paths, --include and --exclude, for extract, verify and ls."""

    def files(self, out):
        return sorted(p for p, v in snapshot(out).items() if v[0] == 'file')

    def test_extract_and_verify(self):
        # (arguments after FILE, exit status, files restored)
        cases = [
            (['Docs/*'], 0, ['Docs/a.txt', 'Docs/b.TXT', 'Docs/c.pdf', 'Docs/Sub/d.txt', 'Docs/Tmp/e.tmp']),
            (['Docs/?.*'], 0, ['Docs/a.txt', 'Docs/b.TXT', 'Docs/c.pdf']),
            (['Docs/[ab].*'], 0, ['Docs/a.txt', 'Docs/b.TXT']),
            (['*/S*/'], 0, ['Docs/Sub/d.txt']),  # folders only
            (['c\\x01*'], 0, ['c1.txt']),      # the control unit as printed
            (['st[*]r.txt'], 0, ['star.txt']),   # a "*" in a name, matched as itself
            (['st*r.txt'], 0, ['star.txt']),     # a name that is there is taken as it is
            (['--include', '*.txt'], 0, ['Docs/a.txt', 'Docs/Sub/d.txt', 'c1.txt', 'star.txt']),
            (['Docs', '--include', '*.txt', '--include', '*.TXT'], 0, ['Docs/Sub/d.txt', 'Docs/a.txt', 'Docs/b.TXT']),
            (['Docs', '--exclude', 'Tmp/', '--exclude', '*.pdf'], 0, ['Docs/Sub/d.txt', 'Docs/a.txt', 'Docs/b.TXT']),
            (['Docs', '--include', 'Docs/Sub/', '--exclude', 'c.pdf'], 0, ['Docs/Sub/d.txt']),
            (['--exclude', 'Docs/*', '--exclude', 'top', '--include', 'Docs/*'], 1, []),  # nothing passes
            # An include that matches nothing is named; what the others keep is restored.
            (['Docs', '--include', '*.txt', '--include', '*.xyz'], 1, ['Docs/Sub/d.txt', 'Docs/a.txt']),
            (['Docs', '--include', 'Sub/', '--include', 'd.txt'], 0, ['Docs/Sub/d.txt']),  # both match d.txt
            # So is an exclude that matches nothing: what it was meant to leave out is not.
            (['Docs', '--exclude', '*.xyz', '--exclude', 'Tmp/'], 1,
             ['Docs/Sub/d.txt', 'Docs/a.txt', 'Docs/b.TXT', 'Docs/c.pdf']),
        ]
        for args, status, files in cases:
            with self.subTest(args=args):
                out = self.fresh_dir('pattern')
                proc = run('extract', self.backup, '-C', out, *args)
                self.assertEqual(proc.returncode, status, text(proc.stderr))
                self.assertEqual(self.files(out), sorted(files))
                if '*.xyz' in args:
                    option = args[args.index('*.xyz') - 1]
                    self.assertIn(': *.xyz: nothing in the backup matches the %s pattern' % option, text(proc.stderr))
                elif status == 0:
                    self.assertNotIn('nothing in the backup matches', text(proc.stderr))
                if files:
                    # verify takes the same arguments and finds each file it compares.
                    proc = run('verify', self.backup, '-C', out, *args)
                    self.assertEqual(text(proc.stdout).splitlines()[-1].split(',')[1:3], [' 0 differ', ' 0 failed'],
                                     text(proc.stderr))
        # An include whose every match an exclude leaves out still matched: it is not named as one
        # that matches nothing (nothing is left to restore, which is said instead).
        proc = run('extract', self.backup, '-C', self.fresh_dir('excluded'), '--exclude', 'Docs/*', '--include', 'Docs/*')
        self.assertEqual(proc.returncode, 1, text(proc.stderr))
        self.assertNotIn('matches the --include', text(proc.stderr))
        # Only what a pattern picks is walked for folders: nothing else is made, not even empty.
        out = self.fresh_dir('folders')
        self.assertEqual(run('extract', self.backup, '-C', out, '--include', 'd.txt').returncode, 0)
        self.assertEqual(sorted(snapshot(out)), ['Docs', 'Docs/Sub', 'Docs/Sub/d.txt'])


    def test_verify_extra_with_filters(self):
        # What the filters leave out is the backup's, on disk or not: never extra. The folders
        # they narrow are looked through all the same, as those compared whole are.
        out = self.fresh_dir('extra')
        self.assertEqual(run('extract', self.backup, '-C', out).returncode, 1)  # "top" is no entry
        strays = ['stray', 'Docs/stray', 'Docs/Sub/stray', 'Music/stray']
        for p in strays:
            with open(os.path.join(out, p), 'wb') as f:
                f.write(b'not from the backup')
        cases = [
            ([], strays),
            (['--exclude', '*.pdf', '--exclude', 'Tmp/', '--exclude', 'top'], strays),
            (['Docs', '--exclude', 'Tmp/'], ['Docs/stray', 'Docs/Sub/stray']),
            (['--include', 'Sub/'], ['stray', 'Docs/stray', 'Docs/Sub/stray']),  # nothing of Music kept
            (['Docs/*.txt', 'Music'], ['Music/stray']),  # patterns name no folder whole but Music
        ]
        for args, extra in cases:
            with self.subTest(args=args):
                proc = run('verify', self.backup, '-C', out, '--extra', *args)
                lines = text(proc.stdout).splitlines()
                self.assertEqual(lines[-1].split(',')[1:3], [' 0 differ', ' 0 failed'], text(proc.stderr))
                self.assertEqual(sorted(l[:-len(': extra')] for l in lines if l.endswith(': extra')), sorted(extra))
    def test_a_pattern_that_matches_nothing(self):
        for command in (['extract', '-C', os.path.join(self.work, 'never made')], ['verify', '-C', self.work], ['ls'],
                        ['extract', '-C', os.path.join(self.work, 'never made'), '--include', 'Docs/*']):
            for pattern in ['Docs/*.xls', 'Nowhere/*', 'c\\x02*']:
                with self.subTest(command=command[0], pattern=pattern):
                    args = command[:1] + [self.backup] + command[1:] + [pattern]
                    proc = run(*args)
                    self.assertEqual(proc.returncode, 1, text(proc.stderr))
                    self.assertIn('%s: %s: nothing in the backup matches' % (self.backup, pattern), text(proc.stderr))
                    self.assertFalse(os.path.exists(os.path.join(self.work, 'never made')))
        # With a pattern that matches, the rest is done and the status still says what failed.
        out = self.fresh_dir('partly')
        proc = run('extract', self.backup, '-C', out, 'Docs/a.txt', 'Docs/*.xls')
        self.assertEqual((proc.returncode, self.files(out)), (1, ['Docs/a.txt']), text(proc.stderr))

    def test_ls(self):
        cases = [  # (FOLDER, names listed)
            ('Docs/?.*', ['a.txt', 'b.TXT', 'c.pdf']),
            ('Docs/S*', ['Sub/']),
            ('D*/Sub/*', ['d.txt']),
            ('*/song.*', ['Music/:', 'song.mp3']),  # each folder named, where something is listed
        ]
        for folder, names in cases:
            with self.subTest(folder=folder):
                proc = run('ls', self.backup, folder)
                self.assertEqual(proc.returncode, 0, text(proc.stderr))
                self.assertEqual(sorted(l.split()[-1] for l in text(proc.stdout).splitlines()), sorted(names))


class Find(OnLayout):
    """find: every path, each filter, JSON."""

    def find(self, *args):
        proc = run('find', self.backup, *args)
        self.assertEqual(proc.returncode, 0, text(proc.stderr))
        return sorted(text(proc.stdout).splitlines())

    def test_every_path(self):
        everything = ['Docs/', 'Docs/Sub/', 'Docs/Sub/d.txt', 'Docs/Tmp/', 'Docs/Tmp/e.tmp', 'Docs/a.txt', 'Docs/b.TXT',
                      'Docs/c.pdf', 'Empty/', 'Music/', 'Music/song.mp3', 'c\\x01d.txt', 'st*r.txt', 'top']
        self.assertEqual(self.find(), everything)
        # Every line can be given back: ls --paths of each folder says the same.
        listed = []
        for folder in [''] + [p for p in everything if p.endswith('/')]:
            listed += text(run('ls', '--paths', self.backup, folder).stdout).splitlines()
        self.assertEqual(sorted(listed), everything)
        self.assertEqual(self.find('Docs/Sub'), ['Docs/Sub/d.txt'])
        proc = run('find', self.backup, '-0', 'Music')
        self.assertEqual(proc.stdout, b'Music/song.mp3\0')

    def test_filters(self):
        cases = [  # (options, paths found)
            (['--name', 'S*'], ['Docs/Sub/']),
            (['--name', '?.*'], ['Docs/Sub/d.txt', 'Docs/Tmp/e.tmp', 'Docs/a.txt', 'Docs/b.TXT', 'Docs/c.pdf']),
            (['--name', 'c\\x01*'], ['c\\x01d.txt']),
            (['--size', '+2000'], ['Docs/b.TXT', 'Music/song.mp3']),
            (['--size', '-2'], ['Docs/Tmp/e.tmp', 'Docs/a.txt']),
            (['--size', '2000'], ['Docs/Sub/d.txt']),
            (['--size', '+2k'], ['Docs/b.TXT', 'Music/song.mp3']),
            (['--newer', '2022-02-02'], ['Docs/c.pdf']),  # later than midnight that day
            (['--newer', '2022-02-01T23:59:59'], ['Docs/Sub/d.txt', 'Docs/Tmp/e.tmp', 'Docs/c.pdf']),
            (['--older', '2019-01-01T00:00:01Z'], ['Docs/a.txt', 'Music/song.mp3']),
            # By the entry's name, in any case; never a stream that is no entry.
            (['--type', 'txt'], ['Docs/Sub/d.txt', 'Docs/a.txt', 'Docs/b.TXT', 'c\\x01d.txt', 'st*r.txt']),
            (['--type', '.pdf', '--newer', '2020-01-01'], ['Docs/c.pdf']),
            (['Docs', '--type', 'txt', '--size', '-1k'], ['Docs/a.txt']),
        ]
        for options, found in cases:
            with self.subTest(options=options):
                self.assertEqual(self.find(*options), sorted(found))

    def test_json_and_bad_values(self):
        lines = [json.loads(l) for l in text(run('find', self.backup, '--json', 'Docs/Sub').stdout).splitlines()]
        self.assertEqual(lines, [{'path': 'Docs/Sub/d.txt', 'kind': 'entry', 'name': 'd.txt', 'size': 2000,
                                  'mtime': '2022-02-02T00:00:00Z', 'filetime': filetime(2022, 2, 2), 'attributes': 32}])
        for options in (['--size', '+x'], ['--size', '5T'], ['--newer', 'yesterday'], ['--older', '2024-13-01']):
            with self.subTest(options=options):
                proc = run('find', self.backup, *options)
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(len(text(proc.stderr).splitlines()), 2, text(proc.stderr))


class DryRun(Case):
    """extract --dry-run lists and refuses as the run would, ends as it would, writes nothing."""

    def test_dry_run_leaves_dir_untouched(self):
        backup = make_backup(self.work, os.path.join(self.work, 'd.stg'), {
            ('doc',): entry('doc.txt', DATA, ENTRY_TIME), ('Docs',): None, ('Docs', 'n'): entry('n.txt', b'n'),
            ('Docs', 'New'): None, ('Docs', 'New', 'x'): entry('x.txt', b'x'), ('bad',): entry('..', b'refused'),
            ('Docs', 'New', 'y'): entry('x.txt', b'the same name'), ('Docs', 'n2'): entry('n.txt', b'again'),
        })
        for mode in ('never', 'skip', 'rename', 'newer', 'always'):
            with self.subTest(mode=mode):
                out = self.fresh_dir('dry')
                os.mkdir(os.path.join(out, 'Docs'))
                with open(os.path.join(out, 'doc.txt'), 'wb') as f:
                    f.write(OLD)
                before = snapshot(out)
                dry = run('extract', backup, '-C', out, '--dry-run', '--overwrite=' + mode)
                self.assertEqual(snapshot(out), before)
                real = run('extract', backup, '-C', out, '-v', '--overwrite=' + mode)
                self.assertEqual(dry.returncode, real.returncode, text(real.stderr))
                # The same files listed, the same refusals said.
                self.assertEqual(text(dry.stdout).splitlines()[:-1], text(real.stdout).splitlines()[:-1])
                self.assertEqual(text(dry.stdout).splitlines()[-1],
                                 text(real.stdout).splitlines()[-1] + ' (a dry run: nothing was written)')
                self.assertEqual(text(dry.stderr), text(real.stderr))
        # DIR that is not there is not made.
        missing = os.path.join(self.work, 'missing', 'dir')
        proc = run('extract', backup, '-C', missing, '--dry-run')
        self.assertEqual(proc.returncode, 1, text(proc.stderr))  # ".." is refused
        self.assertIn('Docs/New/x', text(proc.stdout))
        self.assertFalse(os.path.exists(os.path.join(self.work, 'missing')))
        # Nothing written means no manifest either: a usage error.
        self.assertEqual(run('extract', backup, '--dry-run', '--manifest', 'm.jsonl').returncode, 2)


def main():
    if sys.argv[1:] == ['--groups']:
        print('\n'.join(groups(globals(), __name__)))
        return
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    cli_test.CLI = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], sys.argv[2]] + sys.argv[3:], verbosity=2)


if __name__ == '__main__':
    main()
