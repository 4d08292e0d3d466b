"""What the conformance scripts share: running the listing tool and comparing its listing with a
reference one, entry by entry, matched by path."""

import json
import subprocess

FIELDS = ('type', 'size', 'mtime', 'sha256', 'read_length', 'read_error', 'entry_type')


def utf16_key(path):
    """A path as UTF-16 code units per name: the order of the reference listings."""
    key = []
    for name in path:
        raw = name.encode('utf-16-le', 'surrogatepass')
        key.append(tuple(raw[i] | raw[i + 1] << 8 for i in range(0, len(raw), 2)))
    return key


def shown(path):
    """A path for messages: control characters and lone surrogates as \\uXXXX."""
    def unit(c):
        o = ord(c)
        return '\\u%04x' % o if o < 0x20 or o == 0x7f or 0xd800 <= o < 0xe000 else c
    return '/' + '/'.join(''.join(unit(c) for c in n) for n in path)


def run_listing(tool, path):
    """Our reader's listing of a file as a dict; ('error' in it) when the file was refused.
    Raises RuntimeError when the tool itself misbehaves."""
    proc = subprocess.run([tool, path], capture_output=True, timeout=120)
    if proc.returncode not in (0, 3):
        raise RuntimeError('listing tool exited with %d: %s'
                           % (proc.returncode, proc.stderr.decode(errors='replace').strip()))
    try:
        return json.loads(proc.stdout.decode('ascii'))
    except ValueError as e:
        raise RuntimeError('listing tool printed something that is not JSON: %s' % e)


def compare_entries(expected, ours, fields=FIELDS, skip=lambda entry, field: False):
    """Differences between two lists of entries, as (path, text) pairs in path order.
    `skip(expected_entry, field)` leaves a field out where the reference has no say."""
    diffs = []
    want = {tuple(e['path']): e for e in expected}
    got = {}
    for e in ours:
        p = tuple(e['path'])
        if p in got:
            diffs.append((p, 'listed twice'))
        got[p] = e
    for p in sorted(set(want) | set(got), key=utf16_key):
        w, g = want.get(p), got.get(p)
        if g is None:
            diffs.append((p, 'missing (expected %s of size %d)' % (w['type'], w['size'])))
        elif w is None:
            diffs.append((p, 'not expected (we list %s of size %d)' % (g['type'], g['size'])))
        else:
            for f in fields:
                if not skip(w, f) and w.get(f) != g.get(f):
                    diffs.append((p, '%s is %r, expected %r' % (f, g.get(f), w.get(f))))
    return diffs


def reader_problems(ours):
    """What the listing tool noticed on its own: failed calls, Stat that disagrees with the list."""
    return [(tuple(e['path']), e['what']) for e in ours.get('errors', [])]
