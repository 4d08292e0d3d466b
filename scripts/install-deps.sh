#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Varnex need. Quick and silent
# when everything is already there.
#
#   scripts/install-deps.sh [run|test|bench]     (default: test, which is a superset of run)
set -euo pipefail

what=${1:-test}
# The viewer: Qt 6 Widgets (its platform plugins come with it), OpenGL headers that Qt's CMake
# files ask for, xcb to find out before Qt starts whether a display is there, the type database
# and an icon theme for the entry list, and a font; xdg-utils, through which Open Entry hands a
# copy to the desktop's program for its type.
viewer_pkgs=(qt6-base-dev libgl-dev libxcb1-dev shared-mime-info adwaita-icon-theme libqt6svg6 fonts-dejavu-core xdg-utils)
# libssl-dev: SHA-256 for the manifests and the conformance listings comes from its libcrypto;
# nlohmann-json3-dev reads the manifests; libfuse3-dev and fuse3 (fusermount3) serve
# `varnex-cli mount`.
run_pkgs=(g++ cmake ninja-build libcli11-dev libssl-dev nlohmann-json3-dev libfuse3-dev fuse3 "${viewer_pkgs[@]}")
# Tests: the viewer's tests run offscreen; Xvfb, xauth, xdotool and ImageMagick serve to look at
# the window on a virtual display, python3-pyatspi to read what a screen reader is told about
# it, and qt6ct to give it a dark palette as a desktop user sets one; openbox, pcmanfm, xclip,
# parcellite and rsync make that display a desktop (a window manager, a file manager to paste
# into, a clipboard reader and manager, and a copier for a mounted backup). strace makes system calls
# fail on purpose in the cli tests, and GNU time gives a command's own peak memory; groff-base
# checks and renders the manual pages. The install and package tests: desktop-file-validate,
# dpkg-shlibdeps for cpack's Depends, gio to ask the type database what a file is, lintian to
# hold the packages to Debian's policy, appstreamcli to validate the viewer's metainfo.
test_pkgs=("${run_pkgs[@]}" libgtest-dev python3 libgsf-bin strace time groff-base clang libclang-rt-14-dev xvfb xauth xdotool imagemagick
           python3-pyatspi qt6ct openbox pcmanfm xclip parcellite rsync
           desktop-file-utils dpkg-dev libglib2.0-bin lintian appstream
           fusefat dosfstools)  # a FAT volume through FUSE for the restore tests
bench_pkgs=("${run_pkgs[@]}" libbenchmark-dev 7zip hyperfine time python3 openssl)
case $what in
    run) pkgs=("${run_pkgs[@]}") ;;
    test) pkgs=("${test_pkgs[@]}") ;;
    bench) pkgs=("${bench_pkgs[@]}") ;;
    *) echo "usage: $0 [run|test|bench]" >&2; exit 64 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
    sudo=()
elif command -v sudo > /dev/null; then
    sudo=(sudo)
else
    echo "install-deps.sh: need root or sudo to install ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
