#!/usr/bin/env bash
# The Debian packages cpack makes of this build: varnex-cli, and varnex (the viewer) where it is
# built. Their control fields (the real library dependencies among them, and no Qt for
# varnex-cli), lintian's checks at --pedantic without a tag, their files with root ownership and
# plain permissions, stripped programs; installed with dpkg into a
# scratch root, where each program runs, then removed one by one without a trace; and, where apt has
# package lists, their dependencies resolved by apt from an empty system, as on a fresh machine.
#
#   package_test.sh CPACK BUILD_DIR VIEWER(ON|OFF) DOCS(ON|OFF) VERSION SHIPPED(ON|OFF)
#
# SHIPPED is ON for a build made as the packages are: Debian's hardening, GCC, no sanitizer. Only
# there is every lintian tag a failure; elsewhere only its errors are.
set -euo pipefail
cpack=$1 build=$2 viewer=$3 docs=$4 version=$5 shipped=$6
. "$(dirname "$0")/installed_files.sh"
static_cli=OFF
cli_static "$build" && static_cli=ON

scratch=$(mktemp -d "${TMPDIR:-/tmp}/varnex-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" > "$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
packages=(varnex-cli)
[ "$viewer" = ON ] && packages+=(varnex)
# Exactly one file a package: a build without the viewer makes varnex-cli alone.
made=$(cd "$scratch/out" && ls -1 -- *.deb | LC_ALL=C sort)
want=$(printf "%s_${version}_$arch.deb\n" "${packages[@]}" | LC_ALL=C sort)
[ "$made" = "$want" ] || fail "cpack made:"$'\n'"$made"$'\n'"want:"$'\n'"$want"
deb_of() { echo "$scratch/out/$1_${version}_$arch.deb"; }

# varnex-cli's commands, in the order of its command-line description, all of them.
commands=$("$build/doc/varnex-cli-doc" list | grep -v ' ' | paste -sd , | sed 's/,/, /g')
[ -n "$commands" ] || fail "varnex-cli-doc lists no commands"
summaries=()
for package in "${packages[@]}"; do
    deb=$(deb_of "$package")
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = "$package" ] || fail "$package: Package: $(field Package)"
    [ "$(field Version)" = "$version" ] || fail "$package: Version: $(field Version), want $version"
    [ "$(field Section)" = utils ] || fail "$package: Section: $(field Section)"
    field Maintainer | grep -qx 'Varnex developers <.*@.*>' || fail "$package: Maintainer: $(field Maintainer)"
    description=$(field Description)
    summaries+=("$(head -1 <<< "$description")")
    [ "$(wc -l <<< "$description")" -gt 3 ] || fail "$package: no long description"
    bad=$(awk 'NR > 1 && /^ \./ && $0 != " ."' <<< "$description")
    [ -z "$bad" ] || fail "$package: a description line starts with '.', which dpkg reads as a control line: $bad"
    long=$(awk 'length > 79' <<< "$description")
    [ -z "$long" ] || fail "$package: a description line is wider than 79 columns: $long"
    depends=$(field Depends)
    echo "$package: Depends: $depends"
    depends_names=$(tr ',|' '\n\n' <<< "$depends" | awk '{ print $1 }')
    # The runtimes the program links: a statically linked varnex-cli needs none of its own; a
    # dynamic one loads libcrypto, which no linked library tells dpkg-shlibdeps about.
    needs=()
    case $package in
    varnex-cli)
        named=$(tr '\n' ' ' <<< "$description" | tr -s ' ' | sed -n 's/.*varnex-cli (\([^)]*\)).*/\1/p')
        [ "$named" = "$commands" ] || fail "the description names the commands \"$named\", not \"$commands\""
        if [ "$static_cli" = OFF ]; then needs+=(libc6 libstdc++6 libssl3); fi
        if grep -q '^libqt6' <<< "$depends_names"; then fail "varnex-cli does not need Qt"; fi
        ;;
    varnex)
        needs+=(libc6 libstdc++6 libqt6widgets6 libqt6gui6 libqt6core6 shared-mime-info hicolor-icon-theme)
        field Recommends | grep -q "varnex-cli (= $version)" ||
            fail "varnex does not recommend its own version of varnex-cli: $(field Recommends)"
        ;;
    esac
    for dep in "${needs[@]}"; do
        grep -qxF "$dep" <<< "$depends_names" || fail "$package: Depends lacks $dep"
    done
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
        <(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/copyright") ||
        fail "$package: no machine-readable copyright"

    # The files, owned by root, directories and programs 0755, data 0644.
    listing=$(dpkg-deb -c "$deb")
    awk '{ print $6 }' <<< "$listing" | grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort | check_file_list "$docs" ON "$package"
    bad=$(awk '$2 != "root/root" ||
               ($1 ~ /^d/ && $1 != "drwxr-xr-x") ||
               ($1 ~ /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x") ||
               ($1 ~ /^-/ && $6 !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--")' <<< "$listing")
    [ -z "$bad" ] || fail "$package: wrong owner or permissions:"$'\n'"$bad"
done
[ "${#summaries[@]}" -eq 1 ] || [ "${summaries[0]}" != "${summaries[1]}" ] ||
    fail "both packages have the summary '${summaries[0]}'"

# Debian's policy, as lintian checks it, at its most exacting level short of experimental: not
# one tag, overrides (a static varnex-cli's) aside.
command -v lintian > /dev/null || fail "lintian is missing (scripts/install-deps.sh test installs it)"
debs=()
for package in "${packages[@]}"; do debs+=("$(deb_of "$package")"); done
fail_on=error,warning,info,pedantic
[ "$shipped" = ON ] || fail_on=error
lintian --pedantic --display-info --fail-on "$fail_on" --no-tag-display-limit "${debs[@]}" > "$scratch/lintian.log" 2>&1 ||
    { cat "$scratch/lintian.log" >&2; fail "lintian --pedantic reports tags (failing on: $fail_on)"; }
if [ "$shipped" = ON ]; then
    echo "lintian --pedantic: no tags"
else
    echo "lintian --pedantic, a build not made as the packages are (only errors count):"
    grep '^[EWIP]: ' "$scratch/lintian.log" || true
fi

# Installed into an empty root with its own dpkg database (no maintainer scripts or triggers
# reach this machine's), as root or not: both packages at once, then each removed on its own.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --no-triggers "$@"; }
dpkg_root -i "${debs[@]}" > "$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i failed"; }
for package in "${packages[@]}"; do
    dpkg --root="$root" -s "$package" | grep -qx 'Status: install ok installed' ||
        fail "dpkg does not list $package as installed"
done
# Stripped, and built with Debian's hardening (bindnow, relro, fortify): lintian's
# hardening-* and binary-has-unneeded-section tags above hold that to Debian's rules.
for prog in "$root"/usr/bin/*; do
    if readelf -S "$prog" | grep -q '\.debug_info'; then fail "$(basename "$prog") is not stripped"; fi
done
diff <("$build/varnex-cli" tree "$build/demo.stg") <("$root/usr/bin/varnex-cli" tree "$build/demo.stg") ||
    fail "the packaged varnex-cli lists the demo backup differently from the built one"
# A digest, which loads libcrypto on a dynamic varnex-cli: the same manifest as the built one's.
for which in built:"$build/varnex-cli" packaged:"$root/usr/bin/varnex-cli"; do
    out=$scratch/extract-${which%%:*}
    "${which#*:}" extract "$build/demo.stg" -C "$out" --quiet --manifest "$out.manifest" ||
        fail "the ${which%%:*} varnex-cli's extract --manifest failed"
done
diff "$scratch/extract-built.manifest" "$scratch/extract-packaged.manifest" ||
    fail "the packaged varnex-cli writes another manifest than the built one"
# A dynamic varnex-cli loads libcrypto only for a digest: one that cannot be loaded (here a
# broken file found first on the library path) fails those commands with the loader's words,
# writes no manifest and does not abort; what needs no digest still works.
if [ "$static_cli" = OFF ]; then
    soname=$(strings -n 8 "$root/usr/bin/varnex-cli" | grep -x 'libcrypto\.so\.[0-9.]*' | LC_ALL=C sort -u) || true
    [ -n "$soname" ] && [ "$(wc -l <<< "$soname")" -eq 1 ] || fail "varnex-cli names no one libcrypto to load: $soname"
    mkdir "$scratch/broken"
    echo "not a library" > "$scratch/broken/$soname"
    broken() { LD_LIBRARY_PATH=$scratch/broken "$root/usr/bin/varnex-cli" "$@" 2> "$scratch/broken.err"; }
    for run in "extract $build/demo.stg -C $scratch/broken-out --quiet --manifest $scratch/broken.jsonl" \
               "verify --manifest $scratch/extract-built.manifest -C $scratch/extract-built"; do
        status=0
        read -ra words <<< "$run"
        broken "${words[@]}" > /dev/null || status=$?
        [ "$status" -eq 1 ] && grep -q "cannot load $soname" "$scratch/broken.err" ||
            { cat "$scratch/broken.err" >&2; fail "varnex-cli $run without libcrypto: status $status"; }
    done
    [ ! -e "$scratch/broken.jsonl" ] || fail "extract --manifest without libcrypto wrote a manifest"
    broken verify "$build/demo.stg" -C "$scratch/broken-out" > /dev/null ||
        { cat "$scratch/broken.err" >&2; fail "verify against the backup needs no libcrypto, yet failed without it"; }
fi
if [ "$viewer" = ON ]; then
    # Its libraries load and it gets as far as finding no display: its own status 2, no abort.
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/varnex" > "$scratch/viewer.log" 2>&1 || status=$?
    [ "$status" -eq 2 ] || { cat "$scratch/viewer.log" >&2; fail "the packaged viewer ended with status $status, not 2"; }
fi

# Removed one by one, the viewer first, each taking its own files and no other's.
for ((i = ${#packages[@]} - 1; i >= 0; i--)); do
    package=${packages[$i]}
    dpkg_root -r "$package" > "$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -r $package failed"; }
    ! dpkg --root="$root" -s "$package" > /dev/null 2>&1 || fail "dpkg still knows $package after -r"
    left=$(cd "$root" && find . -mindepth 1 ! -type d ! -path './var/lib/dpkg/*' | sed 's|^\./||' | LC_ALL=C sort)
    check_file_list "$docs" ON "${packages[@]:0:$i}" <<< "$left" || fail "dpkg -r $package left the files above"
done
left=$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg*')
[ -z "$left" ] || fail "left behind after dpkg -r:"$'\n'"$left"

# apt resolves every dependency from the archive, starting from an empty system (so the whole
# closure is looked up, not just what this machine already has).
if ! compgen -G '/var/lib/apt/lists/*_Packages*' > /dev/null; then
    echo "SKIP apt-get install -s: /var/lib/apt/lists has no package lists (run apt-get update)"
else
    touch "$scratch/empty-status"
    apt-get -s -o Dir::State::status="$scratch/empty-status" -o Debug::NoLocking=1 \
        install --no-install-recommends "${debs[@]}" > "$scratch/apt.log" 2>&1 ||
        { cat "$scratch/apt.log" >&2; fail "apt cannot resolve the dependencies"; }
    for package in "${packages[@]}"; do
        grep -q "^Inst $package " "$scratch/apt.log" || { cat "$scratch/apt.log" >&2; fail "apt would not install $package"; }
    done
    echo "apt-get install -s: $(grep -c '^Inst ' "$scratch/apt.log") packages on an empty system, ${packages[*]} among them"
fi
for package in "${packages[@]}"; do echo "PASS $package ($(stat -c %s "$(deb_of "$package")") bytes)"; done
