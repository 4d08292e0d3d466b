#!/usr/bin/env bash
# The Debian package cpack makes of this build: its control fields (the real library
# dependencies among them), lintian's checks without an error, its files with root ownership and
# plain permissions, stripped programs; installed with dpkg into a scratch root, where varnex-cli
# runs, then removed again without a trace; and, where apt has package lists, its dependencies
# resolved by apt from an empty system, as on a fresh machine.
#
#   package_test.sh CPACK BUILD_DIR VIEWER(ON|OFF) DOCS(ON|OFF) VERSION
set -euo pipefail
cpack=$1 build=$2 viewer=$3 docs=$4 version=$5
. "$(dirname "$0")/installed_files.sh"
static_cli=OFF
cli_static "$build" && static_cli=ON

scratch=$(mktemp -d "${TMPDIR:-/tmp}/varnex-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" > "$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb=$scratch/out/varnex_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$scratch/out" >&2; fail "no $(basename "$deb")"; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = varnex ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), want $version"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
field Maintainer | grep -qx 'Varnex developers <.*@.*>' || fail "Maintainer: $(field Maintainer)"
description=$(field Description)
[ "$(wc -l <<< "$description")" -gt 3 ] || fail "no long description"
bad=$(awk 'NR > 1 && /^ \./ && $0 != " ."' <<< "$description")
[ -z "$bad" ] || fail "a description line starts with '.', which dpkg reads as a control line: $bad"
long=$(awk 'length > 79' <<< "$description")
[ -z "$long" ] || fail "a description line is wider than 79 columns: $long"
# varnex-cli's commands are named in the order of its command-line description, all of them.
commands=$("$build/doc/varnex-cli-doc" list | grep -v ' ' | paste -sd , | sed 's/,/, /g')
[ -n "$commands" ] || fail "varnex-cli-doc lists no commands"
named=$(tr '\n' ' ' <<< "$description" | tr -s ' ' | sed -n 's/.*varnex-cli (\([^)]*\)).*/\1/p')
[ "$named" = "$commands" ] || fail "the description names the commands \"$named\", not \"$commands\""
depends=$(field Depends)
echo "Depends: $depends"
# The runtimes the programs link: a statically linked varnex-cli needs none of its own.
needs=()
if [ "$static_cli" = OFF ] || [ "$viewer" = ON ]; then needs+=(libc6); fi
if readelf -d "$build/varnex-cli" | grep -q 'libstdc++' || [ "$viewer" = ON ]; then needs+=(libstdc++6); fi
[ "$viewer" = ON ] && needs+=(libqt6widgets6 libqt6gui6 libqt6core6 shared-mime-info hicolor-icon-theme)
depends_names=$(tr ',|' '\n\n' <<< "$depends" | awk '{ print $1 }')
for dep in "${needs[@]}"; do
    grep -qxF "$dep" <<< "$depends_names" || fail "Depends lacks $dep"
done
if [ "$viewer" = OFF ] && grep -q '^libqt6' <<< "$depends_names"; then
    fail "varnex-cli alone does not need Qt"
fi

# Debian's policy, as lintian checks it: no errors. Its warnings are printed for the log.
command -v lintian > /dev/null || fail "lintian is missing (scripts/install-deps.sh test installs it)"
lintian --fail-on error --no-tag-display-limit "$deb" > "$scratch/lintian.log" 2>&1 ||
    { cat "$scratch/lintian.log" >&2; fail "lintian reports errors"; }
grep '^[EWI]: ' "$scratch/lintian.log" || echo "lintian: no errors, no warnings"
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/varnex/copyright) || fail "no machine-readable copyright"

# The files, owned by root, directories and programs 0755, data 0644.
listing=$(dpkg-deb -c "$deb")
awk '{ print $6 }' <<< "$listing" | grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort | check_file_list "$viewer" "$docs"
bad=$(awk '$2 != "root/root" ||
           ($1 ~ /^d/ && $1 != "drwxr-xr-x") ||
           ($1 ~ /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x") ||
           ($1 ~ /^-/ && $6 !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--")' <<< "$listing")
[ -z "$bad" ] || fail "wrong owner or permissions:"$'\n'"$bad"

# Installed into an empty root with its own dpkg database (no maintainer scripts or triggers
# reach this machine's), as root or not.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --no-triggers "$@"; }
dpkg_root -i "$deb" > "$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i failed"; }
dpkg --root="$root" -s varnex | grep -qx 'Status: install ok installed' || fail "dpkg does not list varnex as installed"
for prog in "$root"/usr/bin/*; do
    if readelf -S "$prog" | grep -q '\.debug_info'; then fail "$(basename "$prog") is not stripped"; fi
done
diff <("$build/varnex-cli" tree "$build/demo.stg") <("$root/usr/bin/varnex-cli" tree "$build/demo.stg") ||
    fail "the packaged varnex-cli lists the demo backup differently from the built one"
if [ "$viewer" = ON ]; then
    # Its libraries load and it gets as far as finding no display: its own status 2, no abort.
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/varnex" > "$scratch/viewer.log" 2>&1 || status=$?
    [ "$status" -eq 2 ] || { cat "$scratch/viewer.log" >&2; fail "the packaged viewer ended with status $status, not 2"; }
fi

dpkg_root -r varnex > "$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -r failed"; }
left=$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg*')
[ -z "$left" ] || fail "left behind after dpkg -r:"$'\n'"$left"
! dpkg --root="$root" -s varnex > /dev/null 2>&1 || fail "dpkg still knows varnex after -r"

# apt resolves every dependency from the archive, starting from an empty system (so the whole
# closure is looked up, not just what this machine already has).
if ! compgen -G '/var/lib/apt/lists/*_Packages*' > /dev/null; then
    echo "SKIP apt-get install -s: /var/lib/apt/lists has no package lists (run apt-get update)"
else
    touch "$scratch/empty-status"
    apt-get -s -o Dir::State::status="$scratch/empty-status" -o Debug::NoLocking=1 \
        install --no-install-recommends "$deb" > "$scratch/apt.log" 2>&1 ||
        { cat "$scratch/apt.log" >&2; fail "apt cannot resolve the dependencies"; }
    grep -q '^Inst varnex ' "$scratch/apt.log" || { cat "$scratch/apt.log" >&2; fail "apt would not install varnex"; }
    echo "apt-get install -s: $(grep -c '^Inst ' "$scratch/apt.log") packages on an empty system, varnex among them"
fi
echo "PASS ($(stat -c %s "$deb") bytes)"
