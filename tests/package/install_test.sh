#!/usr/bin/env bash
# `DESTDIR=... cmake --install BUILD --prefix /usr`: exactly the expected files (none that only a
# Debian package holds), programs that run from there, a valid desktop entry that opens no file,
# AppStream metainfo that appstreamcli accepts, icons of the size their folder names, and
# a backup type that the shared-mime-info database, built from the installed tree, gives to
# *.stg files (a sub-class of the compound-file type) and to no other compound file.
#
#   install_test.sh CMAKE BUILD_DIR VIEWER(ON|OFF) DOCS(ON|OFF)
set -euo pipefail
cmake=$1 build=$2 viewer=$3 docs=$4
. "$(dirname "$0")/installed_files.sh"
static_cli=OFF
cli_static "$build" && static_cli=ON

scratch=$(mktemp -d "${TMPDIR:-/tmp}/varnex-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
DESTDIR=$root "$cmake" --install "$build" --prefix /usr > "$scratch/install.log" ||
    { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }

packages=(varnex-cli)
[ "$viewer" = ON ] && packages+=(varnex)
(cd "$root" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort) | check_file_list "$docs" OFF "${packages[@]}"

# The installed programs carry no path into the build folder, and run from where they landed.
for prog in varnex-cli varnex; do
    [ -e "$root/usr/bin/$prog" ] || continue
    [ -x "$root/usr/bin/$prog" ] || fail "usr/bin/$prog is not executable"
    if readelf -d "$root/usr/bin/$prog" | grep -E 'RPATH|RUNPATH'; then
        fail "usr/bin/$prog keeps a library search path"
    fi
done
diff <("$build/varnex-cli" tree "$build/demo.stg") <("$root/usr/bin/varnex-cli" tree "$build/demo.stg") ||
    fail "the installed varnex-cli lists the demo backup differently from the built one"

# Manual pages are gzipped as Debian wants them: no name nor time in the header (-n), so that the
# same page gives the same bytes, and at maximum compression (-9: XFL 2).
if [ "$docs" = ON ]; then
    for gz in "$root"/usr/share/man/man1/*.gz; do
        gzip -t "$gz" || fail "$(basename "$gz") is not a sound gzip file"
        [ "$(od -An -tx1 -j3 -N6 "$gz" | tr -d ' \n')" = 000000000002 ] ||
            fail "$(basename "$gz") is not compressed with gzip -9n"
    done
fi

[ "$viewer" = ON ] || { echo "PASS (varnex-cli only: the viewer is not built)"; exit 0; }

# The desktop entry: valid, starts the viewer without a file and claims no file type (the
# viewer opens nothing from its command line), and names the installed icon.
desktop=$root/usr/share/applications/varnex.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects varnex.desktop"
grep -qx 'Exec=varnex' "$desktop" || fail "the desktop entry must start plain 'varnex'"
grep -q '^MimeType=' "$desktop" && fail "the desktop entry claims file types the viewer cannot open"
grep -qx 'Icon=varnex' "$desktop" || fail "the desktop entry's icon is not 'varnex'"
grep -qx 'Terminal=false' "$desktop" || fail "the desktop entry asks for a terminal"

# The metainfo, as software centres read it: valid, and launching a desktop entry and a program
# that are installed beside it.
metainfo=$root/usr/share/metainfo/org.example.varnex.metainfo.xml
command -v appstreamcli > /dev/null || fail "appstreamcli is missing (scripts/install-deps.sh test installs it)"
appstreamcli validate --no-net --pedantic "$metainfo" > "$scratch/appstream.log" 2>&1 ||
    { cat "$scratch/appstream.log" >&2; fail "appstreamcli rejects the metainfo"; }
launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$metainfo")
[ -n "$launchable" ] && [ -f "$root/usr/share/applications/$launchable" ] ||
    fail "the metainfo launches '$launchable', which is not installed"
binary=$(sed -n 's|.*<binary>\(.*\)</binary>.*|\1|p' "$metainfo")
[ -n "$binary" ] && [ -x "$root/usr/bin/$binary" ] || fail "the metainfo provides '$binary', which is not installed"

# Every bitmap is as big as the folder it sits in says; the scalable ones are well-formed SVG.
python3 - "$root/usr/share/icons/hicolor" <<'EOF' || fail "an installed icon is wrong"
import glob, os, struct, sys
import xml.etree.ElementTree as ET
bad = 0
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*", "*", "*"))):
    folder = os.path.basename(os.path.dirname(os.path.dirname(path)))
    with open(path, "rb") as f:
        data = f.read()
    if folder == "scalable":
        root = ET.fromstring(data)
        ok = root.tag == "{http://www.w3.org/2000/svg}svg" and len(root) > 0
        got = "svg with %d shapes" % len(root)
    else:
        size = int(folder.split("x")[0])
        ok = data[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", data[16:24]) == (size, size)
        got = "%dx%d" % struct.unpack(">II", data[16:24])
    if not ok:
        print("%s: %s" % (path, got), file=sys.stderr)
        bad += 1
sys.exit(bad)
EOF

# The type database as the shared-mime-info trigger builds it on a system, from the installed
# tree alone; the system's own database stays behind it for the compound-file type itself.
export XDG_DATA_HOME=$scratch/home XDG_DATA_DIRS=$root/usr/share:/usr/share
mime=$root/usr/share/mime
update-mime-database "$mime" || fail "update-mime-database rejects varnex.xml"
grep -qx 'application/x-varnex-backup application/x-ole-storage' "$mime/subclasses" ||
    fail "the backup type is not a sub-class of the compound-file type: $(cat "$mime/subclasses")"
grep -qx 'application/x-varnex-backup:application-x-varnex-backup' "$mime/icons" ||
    fail "the backup type does not name its icon"

# The demo backup under names in either case, and the same compound file under another name.
cp "$build/demo.stg" "$scratch/backup.stg"
cp "$build/demo.stg" "$scratch/BACKUP.STG"
cp "$build/demo.stg" "$scratch/backup.bin"
content_type() { gio info -a standard::content-type,standard::icon "$1" 2> /dev/null; }
for pair in backup.stg:application/x-varnex-backup BACKUP.STG:application/x-varnex-backup \
            backup.bin:application/x-ole-storage; do
    name=${pair%%:*} want=${pair#*:}
    info=$(content_type "$scratch/$name")
    grep -qx "  standard::content-type: $want" <<< "$info" || fail "$name: want $want, got: $info"
    if [ "$want" = application/x-varnex-backup ]; then
        grep -q "standard::icon: application-x-varnex-backup," <<< "$info" ||
            fail "$name is not shown with the backup icon: $info"
    fi
done
echo PASS
