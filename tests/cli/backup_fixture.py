"""Backup files for the command-line tests, written by `gsf createole` (libgsf-bin).

A layout maps element paths (tuples of names) to None for a folder or to the stream's bytes.
Entry streams are made with `entry()`; anything else is a stream that is no backup entry.
Names the file system cannot hold (".", "..", "", "a/b", a zero unit) are given to folders by
writing a placeholder and patching its directory entry afterwards.
"""

import datetime
import os
import stat
import struct
import subprocess

FILETIME_UNIX_EPOCH = 116444736000000000  # 100 ns units from 1601 to 1970
MAX_ELEMENT_UNITS = 31  # gsf writes a broken directory entry for longer names

READ_ONLY, HIDDEN, SYSTEM, ARCHIVE = 0x01, 0x02, 0x04, 0x20


def filetime(year, month, day, hour=0, minute=0, second=0, units=0):
    """FILETIME of a civil time taken as is (no zone), plus `units` of 100 ns."""
    d = datetime.datetime(year, month, day, hour, minute, second) - datetime.datetime(1601, 1, 1)
    return (d.days * 86400 + d.seconds) * 10_000_000 + units


def filetime_text(ft):
    """How the tool shows a FILETIME: "YYYY-MM-DD hh:mm:ss", fractions dropped."""
    t = datetime.datetime(1601, 1, 1) + datetime.timedelta(seconds=ft // 10_000_000)
    return t.strftime('%Y-%m-%d %H:%M:%S')


def filetime_json(ft):
    """How the tool writes a FILETIME in JSON: RFC 3339, "YYYY-MM-DDThh:mm:ssZ", fractions dropped."""
    t = datetime.datetime(1601, 1, 1) + datetime.timedelta(seconds=ft // 10_000_000)
    return t.strftime('%Y-%m-%dT%H:%M:%SZ')


def filetime_to_ns(ft):
    return (ft - FILETIME_UNIX_EPOCH) * 100


def header(name, ft, attrs, name_units=None):
    raw = name.encode('utf-16-le', 'surrogatepass')
    units = len(raw) // 2 if name_units is None else name_units
    return struct.pack('<QII', ft, attrs, units) + raw


def entry(name, data, ft=filetime(2020, 5, 17, 8, 30, 0), attrs=ARCHIVE):
    return header(name, ft, attrs) + data


def units(name):
    return len(name.encode('utf-16-le')) // 2


def make_backup(workdir, out, layout):
    """Writes `layout` under workdir/src and has gsf turn it into the compound file `out`."""
    top = os.path.join(workdir, 'src-' + os.path.basename(out))
    os.makedirs(top)
    for path in sorted(layout, key=len):
        assert all(0 < units(n) <= MAX_ELEMENT_UNITS for n in path), path
        target = os.path.join(top, *path)
        if layout[path] is None:
            os.makedirs(target, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, 'wb') as f:
                f.write(layout[path])
    children = sorted(os.path.join(top, n) for n in os.listdir(top))
    proc = subprocess.run(['gsf', 'createole', out] + children, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=60)
    if proc.returncode != 0:
        raise RuntimeError('gsf createole failed: ' + proc.stderr.decode(errors='replace'))
    return out


def rename_elements(path, renames):
    """Gives elements names no file system allows: each placeholder name (unique in the file)
    is replaced in its directory entry by the new name, length field included."""
    with open(path, 'rb') as f:
        data = bytearray(f.read())
    for old, new in renames.items():
        needle = old.encode('utf-16-le') + b'\0\0'
        # Directory entries are 128 bytes each, in 512-byte sectors after the 512-byte header.
        hits = [i for i in range(512, len(data) - 128, 128)
                if data[i:i + len(needle)] == needle
                and struct.unpack_from('<H', data, i + 64)[0] == len(needle)]
        if len(hits) != 1:
            raise RuntimeError('placeholder %r found %d times' % (old, len(hits)))
        raw = new.encode('utf-16-le', 'surrogatepass')
        assert len(raw) <= 62
        data[hits[0]:hits[0] + 64] = raw.ljust(64, b'\0')
        struct.pack_into('<H', data, hits[0] + 64, len(raw) + 2)
    with open(path, 'wb') as f:
        f.write(data)


class Patch:
    """A compound file written by gsf (version 3, 512-byte sectors, no DIFAT sectors) opened for
    changes by hand: its FAT and its directory entries, found by their names."""

    def __init__(self, path):
        self.path = path
        with open(path, 'rb') as f:
            self.data = bytearray(f.read())
        count = self.u32(44)
        assert self.u32(68) == 0xFFFFFFFE and count <= 109, 'only a FAT listed in the header'
        self.fat_sectors = [self.u32(76 + 4 * i) for i in range(count)]
        self.entries = {}  # name -> offset of its directory entry
        self.ids = {}      # name -> entry number
        self.offsets = []  # entry number -> offset
        for sector in self.chain_from(self.u32(48)):
            for at in range((sector + 1) * 512, (sector + 2) * 512, 128):
                self.offsets.append(at)
                length = struct.unpack_from('<H', self.data, at + 64)[0]
                if self.data[at + 66] in (1, 2) and 2 <= length <= 64:
                    name = self.data[at:at + length - 2].decode('utf-16-le', 'surrogatepass')
                    assert name not in self.entries, 'names must be unique: %r' % name
                    self.entries[name] = at
                    self.ids[name] = len(self.offsets) - 1

    def u32(self, at):
        return struct.unpack_from('<I', self.data, at)[0]

    def fat_at(self, sector):
        return (self.fat_sectors[sector // 128] + 1) * 512 + (sector % 128) * 4

    def next(self, sector):
        return self.u32(self.fat_at(sector))

    def set_next(self, sector, following):
        struct.pack_into('<I', self.data, self.fat_at(sector), following)

    def chain_from(self, sector):
        out = []
        while sector < 0xFFFFFFFA and len(out) <= len(self.data) // 512:
            out.append(sector)
            sector = self.next(sector)
        return out

    def start(self, name):
        return self.u32(self.entries[name] + 116)

    def size(self, name):
        return self.u32(self.entries[name] + 120)

    def chain(self, name):
        """The FAT chain of a stream of 4096 bytes or more."""
        return self.chain_from(self.start(name))

    def set_start(self, name, sector):
        struct.pack_into('<I', self.data, self.entries[name] + 116, sector)

    def set_size(self, name, size):
        struct.pack_into('<I', self.data, self.entries[name] + 120, size)

    def siblings(self, entry):
        """The entry numbers of a storage's children (0: the root) in the order of a walk that
        takes the left sibling first: for gsf's chains of right siblings, the chain's order."""
        out, stack = [], [self.u32(self.offsets[entry] + 76)]
        while stack:
            e = stack.pop()
            if e >= len(self.offsets):
                continue
            out.append(e)
            stack += [self.u32(self.offsets[e] + 72), self.u32(self.offsets[e] + 68)]
        return out

    def set_right(self, entry, sibling):
        struct.pack_into('<I', self.data, self.offsets[entry] + 72, sibling)

    def wipe(self, entry):
        """Overwrites a whole directory entry with zeros."""
        at = self.offsets[entry]
        self.data[at:at + 128] = bytes(128)

    def save(self):
        with open(self.path, 'wb') as f:
            f.write(self.data)


def snapshot(top):
    """Everything below `top`: relative path -> ('dir', mode) | ('file', mode, mtime_ns, bytes)
    | ('link', target)."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, top)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                found[rel] = ('link', os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                found[rel] = ('dir', stat.S_IMODE(st.st_mode))
            else:
                with open(full, 'rb') as f:
                    found[rel] = ('file', stat.S_IMODE(st.st_mode), st.st_mtime_ns, f.read())
    return found


def printable(name):
    """A name as the tool prints it: control characters and a space at the start as \\xNN, half
    of a surrogate pair and a C1 control as \\uNNNN, a backslash and a "/" after a backslash, an empty name as
    \\e."""
    if not name:
        return '\\e'
    out = ''
    for i, c in enumerate(name):
        if ord(c) < 0x20 or ord(c) == 0x7F or (c == ' ' and i == 0):
            out += '\\x%02X' % ord(c)
        elif 0xD800 <= ord(c) <= 0xDFFF or 0x80 <= ord(c) <= 0x9F:
            out += '\\u%04X' % ord(c)
        elif c in '\\/':
            out += '\\' + c
        else:
            out += c
    return out


FREESECT, ENDOFCHAIN, FATSECT, NOSTREAM = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFF


def write_compound(out, streams, second_sector_last=(), header_patch=None):
    """Writes the streams `streams` ((name, bytes) pairs, all in the root) as a version 3 compound
    file laid out as gsf does not: the FAT, the directory and the mini FAT first, then the mini
    stream, then the large streams, so that cutting off the file's end cuts data, not tables. The
    large streams named in `second_sector_last` have their second sector after all their others
    (the chain goes there and back), as a file rewritten in place can have them.
    `header_patch(bytearray)` may change the 512-byte header before it is written."""
    sector = 512
    mini = [(n, d) for n, d in streams if len(d) < 4096]
    large = [(n, d) for n, d in streams if len(d) >= 4096]
    ministream = bytearray()
    mini_start = {}
    for n, d in mini:
        mini_start[n] = len(ministream) // 64
        ministream += d + bytes(-len(d) % 64)
    minifat = []
    for n, d in mini:
        count = -(-len(d) // 64)
        minifat += [mini_start[n] + i + 1 for i in range(count - 1)] + [ENDOFCHAIN]
    entries = 1 + len(streams)
    dir_sectors = -(-entries // 4)
    minifat_sectors = -(-len(minifat) * 4 // sector) if minifat else 0
    mini_sectors = -(-len(ministream) // sector)
    fat = [FATSECT]
    def chain(first, count):
        fat.extend(list(range(first + 1, first + count)) + [ENDOFCHAIN])
        return first
    dir_first = chain(1, dir_sectors)
    minifat_first = chain(len(fat), minifat_sectors) if minifat_sectors else ENDOFCHAIN
    root_first = chain(len(fat), mini_sectors) if mini_sectors else ENDOFCHAIN
    body = bytearray(bytes(sector * len(fat)))  # every sector so far, filled in below
    large_start = {}
    for n, d in large:
        count = -(-len(d) // sector)
        first = len(fat)
        order = list(range(first, first + count))
        if n in second_sector_last and count > 2:
            order = [order[0], order[-1]] + order[1:-1]
        fat.extend([0] * count)
        for a, b in zip(order, order[1:] + [ENDOFCHAIN]):
            fat[a] = b
        large_start[n] = order[0]
        body += bytes(sector * count)
        for i, s in enumerate(order):
            part = d[i * sector:(i + 1) * sector]
            body[s * sector:s * sector + len(part)] = part
    assert len(fat) <= sector // 4, 'one FAT sector only'
    body[0:sector] = struct.pack('<128I', *(fat + [FREESECT] * (128 - len(fat))))
    mf = struct.pack('<%dI' % len(minifat), *minifat)
    mf += b'\xff' * (-len(mf) % sector)
    if minifat_sectors:
        body[minifat_first * sector:minifat_first * sector + len(mf)] = mf
    if mini_sectors:
        body[root_first * sector:root_first * sector + len(ministream)] = ministream

    def dirent(name, kind, right, child, start, size):
        raw = name.encode('utf-16-le', 'surrogatepass') + b'\0\0'
        return (raw.ljust(64, b'\0') + struct.pack('<HBBIII', len(raw), kind, 1, NOSTREAM, right, child)
                + bytes(16 + 4 + 16) + struct.pack('<IQ', start, size))
    # The siblings as one chain of right links, in the format's order: shorter names first.
    order = sorted(range(len(streams)), key=lambda i: (units(streams[i][0]), streams[i][0].upper()))
    right = {order[k]: (order[k + 1] + 1 if k + 1 < len(order) else NOSTREAM) for k in range(len(order))}
    d = dirent('Root Entry', 5, NOSTREAM, order[0] + 1 if order else NOSTREAM, root_first, len(ministream))
    for i, (n, data) in enumerate(streams):
        start = mini_start[n] if len(data) < 4096 else large_start[n]
        d += dirent(n, 2, right[i], NOSTREAM, start, len(data))
    d += b'\0' * (-len(d) % sector)
    body[dir_first * sector:dir_first * sector + len(d)] = d

    head = bytearray(sector)
    head[0:8] = bytes.fromhex('d0cf11e0a1b11ae1')
    struct.pack_into('<HHHHH', head, 24, 0x3E, 3, 0xFFFE, 9, 6)
    struct.pack_into('<IIIIIIIII', head, 40, 0, 1, dir_first, 0, 4096, minifat_first, minifat_sectors, ENDOFCHAIN, 0)
    head[76:512] = struct.pack('<109I', 0, *([FREESECT] * 108))
    if header_patch:
        header_patch(head)
    with open(out, 'wb') as f:
        f.write(head + body)
    return out


def write_sparse_tables(out, dir_entries=1, fat_sectors=0):
    """A version 4 compound file (4096-byte sectors) holding a root entry alone, whose tables
    claim far more than the file holds: a directory chain of `dir_entries` entries, and, when
    `fat_sectors` is given, that many FAT sectors listed in the DIFAT. Only the DIFAT, the FAT's
    sectors that describe the directory and the directory's first sector are written; the rest
    is a hole (the file is made sparse), so the file is small on disk however much it claims."""
    ss, per = 4096, 1024
    DIFSECT = 0xFFFFFFFC
    dirs = -(-dir_entries // (ss // 128))
    fats = max(fat_sectors, 1)
    while True:
        difats = 0 if fats <= 109 else -(-(fats - 109) // (per - 1))
        total = difats + fats + dirs
        if fat_sectors or -(-total // per) <= fats:
            break
        fats += 1
    total = max(total, fats * per) if fat_sectors else total  # the FAT covers every sector
    dir_first = difats  # the DIFAT, the directory, then the FAT
    fat_first = difats + dirs
    head = bytearray(512)
    head[0:8] = bytes.fromhex('d0cf11e0a1b11ae1')
    struct.pack_into('<HHHHH', head, 24, 0x3E, 4, 0xFFFE, 12, 6)
    struct.pack_into('<IIIIIIIII', head, 40, dirs, fats, dir_first, 0, 4096, ENDOFCHAIN, 0,
                     0 if difats else ENDOFCHAIN, difats)
    listed = list(range(fat_first, fat_first + fats))
    head[76:512] = struct.pack('<109I', *(listed[:109] + [FREESECT] * (109 - min(109, fats))))
    fat = [DIFSECT] * difats + list(range(dir_first + 1, dir_first + dirs)) + [ENDOFCHAIN] + [FATSECT] * fats
    root = 'Root Entry'.encode('utf-16-le') + b'\0\0'
    entry0 = (root.ljust(64, b'\0') + struct.pack('<HBBIII', len(root), 5, 1, NOSTREAM, NOSTREAM, NOSTREAM)
              + bytes(36) + struct.pack('<IQ', ENDOFCHAIN, 0))
    with open(out, 'wb') as f:
        f.write(head + bytes(ss - 512))
        rest = listed[109:]
        for i in range(difats):
            part = rest[i * (per - 1):(i + 1) * (per - 1)]
            f.write(struct.pack('<%dI' % per, *(part + [FREESECT] * (per - 1 - len(part))
                                                + [i + 1 if i + 1 < difats else ENDOFCHAIN])))
        f.write(entry0)
        # The FAT; with `fat_sectors`, its first sector alone (which describes the DIFAT and the
        # one directory sector), the others left as holes.
        written = 1 if fat_sectors else fats
        fat += [FREESECT] * (written * per - len(fat))
        f.seek((1 + fat_first) * ss)
        f.write(struct.pack('<%dI' % (written * per), *fat[:written * per]))
        f.truncate((1 + total) * ss)
    return out
