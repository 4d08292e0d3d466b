#!/usr/bin/env python3
"""Every real-world file of the corpus, read through our storage interfaces, against the listing
the independent reader made of it (corpus/expected/<name>.json).

    corpus_conformance.py LISTING_TOOL CORPUS_DIR

Compared per file: that it opens, the root's mtime, and for every element reachable from the root
its path, type, size, mtime and the SHA-256 of the bytes read. Entries are matched by path, so
the order the enumerator gives does not matter. The root's name is not compared: Stat on a root
storage gives the path it was opened with, so the name in the root entry is not visible through
the interfaces. Every difference is printed with the file and the element path; the last line
says how many files came out identical.
"""

import concurrent.futures
import json
import os
import sys

from listing_compare import compare_entries, reader_problems, run_listing, shown


def check_file(tool, real, expected_dir, rel):
    """The differences for one corpus file, each a line of text."""
    try:
        with open(os.path.join(expected_dir, rel + '.json'), encoding='ascii') as f:
            expected = json.load(f)
    except OSError as e:
        return ['%s: no reference listing (%s)' % (rel, e)]
    try:
        ours = run_listing(tool, os.path.join(real, rel))
    except RuntimeError as e:
        return ['%s: %s' % (rel, e)]
    if 'error' in ours:
        return ['%s: our reader refuses the file: %s' % (rel, ours['error'])]
    if 'error' in expected:
        return ['%s: the reference reader could not read the file, but ours opens it' % rel]
    lines = []
    if ours['root']['mtime'] != expected['root']['mtime']:
        lines.append('%s: root mtime is %d, expected %d' % (rel, ours['root']['mtime'], expected['root']['mtime']))
    for path, what in reader_problems(ours) + compare_entries(expected['entries'], ours['entries']):
        lines.append('%s: %s: %s' % (rel, shown(path), what))
    return lines


def main(argv):
    if len(argv) != 3:
        sys.stderr.write('usage: corpus_conformance.py LISTING_TOOL CORPUS_DIR\n')
        return 64
    tool, corpus = argv[1], argv[2]
    real = os.path.join(corpus, 'real')
    expected_dir = os.path.join(corpus, 'expected')
    files = sorted(os.path.relpath(os.path.join(d, f), real) for d, _, names in os.walk(real) for f in names)
    listings = sorted(os.path.relpath(os.path.join(d, f), expected_dir)[:-len('.json')]
                      for d, _, names in os.walk(expected_dir) for f in names if f.endswith('.json'))
    if not files:
        print('no files under %s' % real)
        return 1

    problems = ['%s: reference listing without a file in real/' % rel for rel in sorted(set(listings) - set(files))]
    identical = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for lines in pool.map(lambda rel: check_file(tool, real, expected_dir, rel), files):
            problems.extend(lines)
            identical += not lines
    for line in problems:
        print(line)
    print('%d of %d files identical to the reference listings' % (identical, len(files)))
    return 0 if not problems else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
