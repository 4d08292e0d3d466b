#!/usr/bin/env bash
# Makes the README's screenshot: starts the viewer on a private virtual X display (Xvfb), opens
# the build's demo backup through File > Open as a person would (keys typed with xdotool), selects
# a folder and saves the window with ImageMagick.
#
#   scripts/screenshot.sh [--build DIR] [--out FILE.png] [--keep]
#     --build DIR   build folder with varnex and demo.stg (default: build/, built when missing)
#     --out FILE    where the picture goes (default: doc/screenshot.png)
#     --keep        keep the intermediate pictures (beside FILE, as FILE-*.png)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
out="$root/doc/screenshot.png"
keep=0
while (($#)); do
    case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift ;;
    --out) out="$2"; shift ;;
    --keep) keep=1 ;;
    -h | --help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "usage: scripts/screenshot.sh [--build DIR] [--out FILE.png] [--keep]" >&2; exit 2 ;;
    esac
    shift
done

"$root/scripts/install-deps.sh" test
if [[ ! -x $build/varnex || ! -f $build/demo.stg ]]; then
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
    ninja -C "$build" varnex demo_backup >/dev/null
fi

# A display of our own, so that nothing on the user's screen shows and no other window is in the way.
n=$((100 + RANDOM % 400))
while [[ -e /tmp/.X11-unix/X$n ]]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1024x700x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app=""
cleanup() {
    [[ -n $app ]] && kill "$app" 2>/dev/null
    kill "$xvfb" 2>/dev/null
    return 0
}
trap cleanup EXIT
for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
export DISPLAY=":$n"
unset QT_QPA_PLATFORM

# Started from the build folder, the open dialog begins where demo.stg is, as in scripts/run.sh.
(cd "$build" && exec ./varnex) >/dev/null 2>&1 &
app=$!
win=$(timeout 20 xdotool search --sync --onlyvisible --name . | head -n 1)
[[ -n $win ]] || { echo "screenshot.sh: the viewer's window did not appear" >&2; exit 1; }
sleep 0.5

step=0
snap() { ((keep)) && import -window "$win" "${out%.png}-$((++step)).png"; return 0; }
xdotool windowfocus --sync "$win"
xdotool key --delay 60 ctrl+o
sleep 1
snap
xdotool type --delay 10 "demo.stg"
xdotool key Return
sleep 1
snap
# The tree's rows are 18 pixels apart under the toolbar; "Documents" is the first folder below
# the file's own item. Selecting it lists its entries (and shows its sub-folder).
xdotool mousemove --window "$win" 100 76 click 1
sleep 0.5
snap
# A click on the Size(Byte) header sorts the list by size.
xdotool mousemove --window "$win" 370 58 click 1
sleep 0.5
mkdir -p "$(dirname "$out")"
import -window "$win" "$out"
echo "$out"
