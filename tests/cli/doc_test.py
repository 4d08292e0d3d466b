#!/usr/bin/env python3
"""varnex-cli's help, version, manual pages and bash completion, held against the command-line
description itself (as `varnex-cli-doc list` gives it).

    doc_test.py VARNEX_CLI VARNEX_CLI_DOC DOC_BUILD_DIR VERSION GROUP [unittest options]
    doc_test.py --groups      (the test classes, which are the groups)

DOC_BUILD_DIR holds the written pages (varnex-cli.1, varnex.1 when the viewer is built, their
.gz) and the completion script (varnex-cli.bash).
"""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_groups import groups
from backup_fixture import entry, make_backup, rename_elements

CLI = DOC = DOCS = VERSION = None
EXIT_STATUSES = ['0', '1', '2', '3', '130', '143', '128+N']


def description():
    """The description as lines: ('-', option) for the program's own options, (command, None)
    for each command, (command, option or argument) for what it takes."""
    out = subprocess.run([DOC, 'list'], capture_output=True, text=True, check=True).stdout
    return [tuple(l.split(' ', 1)) if ' ' in l else (l, None) for l in out.splitlines()]


def commands():
    return [c for c, what in description() if what is None]


def pages():
    found = [os.path.join(DOCS, 'varnex-cli.1')]
    viewer = os.path.join(DOCS, 'varnex.1')
    if os.path.exists(viewer):
        found.append(viewer)
    return found


def rendered(page):
    """The page as plain text, as man shows it on a terminal that has no fonts."""
    return subprocess.run(['groff', '-man', '-Tascii', '-P-cbou', page], capture_output=True, text=True,
                          check=True).stdout


class ManPages(unittest.TestCase):
    def test_pages_render_without_warnings(self):
        for page in pages():
            with self.subTest(page=os.path.basename(page)):
                proc = subprocess.run(['groff', '-man', '-ww', '-z', page], capture_output=True, text=True)
                self.assertEqual((proc.returncode, proc.stderr), (0, ''))
                # What is installed is this page, gzipped.
                with open(page, 'rb') as f, gzip.open(page + '.gz') as z:
                    self.assertEqual(z.read(), f.read())

    def test_every_command_and_option_is_documented(self):
        text = rendered(os.path.join(DOCS, 'varnex-cli.1'))
        sections = dict(re.findall(r'^([A-Z][A-Z ]+)\n(.*?)(?=^[A-Z]|\Z)', text, re.M | re.S))
        for section in ['NAME', 'SYNOPSIS', 'DESCRIPTION', 'OPTIONS', 'COMMANDS', 'PATHS', 'EXIT STATUS',
                        'EXAMPLES', 'SEE ALSO']:
            self.assertIn(section, sections)
        # Each command's part runs from its heading to the next one.
        parts = dict(re.findall(r'^   (\S+)\n(.*?)(?=^   \S|\Z)', sections['COMMANDS'], re.M | re.S))
        for command, what in description():
            with self.subTest(command=command, what=what):
                if command == '-':
                    self.assertRegex(sections['OPTIONS'], r'(?m)^       .*%s\b' % re.escape(what))
                elif what is None:
                    self.assertIn(command, parts)
                    self.assertIn('varnex-cli ' + command, sections['SYNOPSIS'])
                else:
                    # Listed as an item of its own: at the start of a line, with its meaning.
                    self.assertRegex(parts[command], r'(?m)^       (-\S+, )?%s\b' % re.escape(what))
        for code in EXIT_STATUSES:
            self.assertRegex(sections['EXIT STATUS'], r'(?m)^       %s +\S' % re.escape(code))
        for rule in ['\\/', '\\\\', '\\xHH', '\\uHHHH', '\\e']:
            self.assertIn(rule, sections['PATHS'])
        self.assertIn('varnex(1)', sections['SEE ALSO'])
        self.assertIn('never, skip, rename, newer, always', parts['extract'])

    def test_viewer_page(self):
        viewer = os.path.join(DOCS, 'varnex.1')
        if not os.path.exists(viewer):
            self.skipTest('the viewer is not built')
        text = rendered(viewer)
        for words in ['takes no arguments', 'File > Open', 'Restore Folder', 'Edit > Copy', 'EXIT STATUS',
                      'varnex-cli(1)', 'varnex ' + VERSION]:
            self.assertIn(words, ' '.join(text.split()))


class Help(unittest.TestCase):
    def run_cli(self, *args):
        return subprocess.run([CLI] + list(args), capture_output=True, text=True, timeout=30)

    def test_version(self):
        proc = self.run_cli('--version')
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, 'varnex-cli %s\n' % VERSION, ''))

    def test_help_follows_the_description(self):
        top = self.run_cli('--help')
        self.assertEqual(top.returncode, 0, top.stderr)
        for command in commands():
            self.assertRegex(top.stdout, r'(?m)^  %s +\S' % command)
        for code in EXIT_STATUSES:
            self.assertRegex(top.stdout, r'(?m)^  %s +\S' % re.escape(code))
        self.assertIn('"\\/" stands for "/"', top.stdout)
        self.assertIn('empty name "\\e"', top.stdout)
        helps = {c: self.run_cli(c, '--help') for c in commands()}
        for command, what in description():
            if command == '-':
                self.assertIn(what, top.stdout)
            elif what:
                with self.subTest(command=command, what=what):
                    self.assertEqual(helps[command].returncode, 0, helps[command].stderr)
                    self.assertIn(what, helps[command].stdout)

    def test_without_a_command(self):
        # A usage failure like any other: one line naming the commands, then where to read more.
        proc = self.run_cli()
        self.assertEqual((proc.returncode, proc.stdout), (2, ''))
        lines = proc.stderr.splitlines()
        self.assertEqual(lines[1:], ["Try 'varnex-cli --help'."])
        for command in commands():
            self.assertIn(command, lines[0])

    def test_help_fits_80_columns(self):
        # Every help in the "-h, --help" layout, no line past 80 columns.
        for args in [['--help']] + [[c, '--help'] for c in commands()]:
            with self.subTest(args=args):
                proc = self.run_cli(*args)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual([l for l in proc.stdout.splitlines() if len(l) > 80], [])
                self.assertRegex(proc.stdout, r'(?m)^  -h, --help +print this help')


class Completion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.script = os.path.join(DOCS, 'varnex-cli.bash')
        cls._tmp = tempfile.TemporaryDirectory(prefix='varnex-completion-')
        cls.work = cls._tmp.name
        for name in ['a.stg', 'two words.stg', 'notes.txt', 'OLD.STG', 'star*.stg', 'starlet.stg', 'm.jsonl', 'A.JSONL']:
            open(os.path.join(cls.work, name), 'w').close()
        os.mkdir(os.path.join(cls.work, 'sub dir'))

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def complete(self, *words):
        """COMPREPLY for the command line `words`, the cursor at the end of the last word."""
        return self.complete_as('varnex-cli', *words)

    def complete_as(self, program, *words):
        """complete() with the program typed as `program`."""
        code = ('source "$0" || exit 9; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _varnex_cli; '
                'printf "%s\\n" "${COMPREPLY[@]}"')
        proc = subprocess.run(['bash', '--norc', '--noprofile', '-c', code, self.script, program] + list(words),
                              capture_output=True, text=True, cwd=self.work, timeout=30)
        self.assertEqual((proc.returncode, proc.stderr), (0, ''))
        return sorted(l for l in proc.stdout.splitlines() if l)

    def test_script_is_valid_bash(self):
        proc = subprocess.run(['bash', '-n', self.script], capture_output=True, text=True)
        self.assertEqual((proc.returncode, proc.stderr), (0, ''))

    def test_completions(self):
        extract_long = [w for c, w in description() if c == 'extract' and w and w.startswith('--')] + ['--help']
        backups = ['OLD.STG', 'a.stg', 'star*.stg', 'starlet.stg', 'sub dir', 'two words.stg']
        cases = [  # (words after the program's name, the answers)
            ([''], sorted(commands())),
            (['ex'], ['extract']),
            (['--'], ['--help', '--version']),
            (['extract', '--'], sorted(extract_long)),
            (['extract', '--o'], ['--orphans', '--overwrite']),
            (['extract', '--ov'], ['--overwrite']),
            (['extract', '--overwrite', ''], ['always', 'never', 'newer', 'rename', 'skip']),
            (['extract', '--overwrite', '=', 'a'], ['always']),
            (['extract', '--overwrite', '='], ['always', 'never', 'newer', 'rename', 'skip']),
            (['extract', '--overwrite=ne'], ['--overwrite=never', '--overwrite=newer']),  # where "=" does not break words
            (['extract', '-C', ''], ['sub dir']),
            (['extract', '--directory', 's'], ['sub dir']),
            (['extract', ''], backups),
            (['extract', '--overwrite', 'always', '-C', 'out', ''], backups),  # values are not FILE
            (['ls', '--json', 't'], ['two words.stg']),
            (['ls', 'n'], ['notes.txt']),  # no backup fits: any file
            (['check', 'sta'], ['star*.stg', 'starlet.stg']),  # a name is not a pattern
            (['check', 'a.stg', ''], []),
            (['ls', 'a.stg', ''], []),  # FOLDER: a.stg is no backup, nothing to offer
            (['extract', 'a.stg', 'Docs', ''], []),
            (['cat', 'a.stg', 'x', ''], []),
            (['cat', '--'], ['--help', '--raw', '--salvage']),
            (['nosuch', ''], []),
            # A manifest: folders and *.jsonl only, never the backup, also when nothing else fits.
            (['extract', 'a.stg', '--manifest', ''], ['A.JSONL', 'm.jsonl', 'sub dir']),
            (['extract', '--manifest', 'a'], []),
            (['extract', '--manifest=m'], ['--manifest=m.jsonl']),
            (['verify', '-C', 'out', '--manifest', ''], ['A.JSONL', 'm.jsonl', 'sub dir']),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), want)

    def test_paths_inside_a_backup(self):
        # The program as typed completes what is inside the backup given before, through its ls.
        backup = os.path.join(self.work, 'inside.stg')
        make_backup(self.work, backup, {
            ('Documents',): None, ('Documents', 'Work'): None, ('Documents', 'Work', 'plan'): entry('plan.txt', b'p'),
            ('Documents', 'notes'): entry('notes.txt', b'n'), ('Two words',): None,
            ('Two words', 'in'): entry('in.txt', b'i'), ('PCTRL',): entry('c.txt', b'c'),
        })
        rename_elements(backup, {'PCTRL': 'c\x01d'})
        cases = [  # (words after the program's name, the answers as they go on the command line)
            (['cat', backup, 'Doc'], ['Documents/']),
            (['cat', backup, 'Documents/'], ['Documents/Work/', 'Documents/notes']),
            (['extract', backup, '-C', 'out', 'Documents/W'], ['Documents/Work/']),
            (['extract', backup, 'Documents', 'Documents/Work/p'], ['Documents/Work/plan']),
            (['ls', '--json', backup, 'T'], ['Two\\ words/']),  # quoted for the shell
            (['verify', backup, 'Two\\ words/'], ['Two\\ words/in']),
            (['find', backup, "'Two words/"], ['Two\\ words/in']),
            (['cat', backup, 'c'], ['c\\\\x01d']),  # printed as \x01, the backslash quoted
            (['cat', "'%s'" % backup, 'Documents/n'], ['Documents/notes']),
            (['cat', backup, 'Nothing'], []),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete_as(CLI, *words), want)
        # Each answer, as the shell reads it, names the element.
        proc = subprocess.run(['bash', '-c', 'exec "$0" cat "$1" ' + 'c\\\\x01d', CLI, backup], capture_output=True)
        self.assertEqual((proc.returncode, proc.stdout), (0, b'c'), proc.stderr)


def main():
    global CLI, DOC, DOCS, VERSION
    if sys.argv[1:] == ['--groups']:
        print('\n'.join(groups(globals(), __name__)))
        return
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    CLI, DOC, DOCS = (os.path.abspath(a) for a in sys.argv[1:4])
    VERSION = sys.argv[4]
    if not shutil.which('groff'):
        sys.exit('groff is needed (Debian: groff-base; scripts/install-deps.sh installs it)')
    unittest.main(argv=[sys.argv[0], sys.argv[5]] + sys.argv[6:], verbosity=2)


if __name__ == '__main__':
    main()
