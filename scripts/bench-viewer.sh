#!/usr/bin/env bash
# Viewer benchmark: builds varnex-bench-viewer (Release) and prints, for folders of 1,000, 10,000
# and 100,000 entries, the time from selecting the folder until the list is filled and painted,
# and the peak memory, against the targets (10,000 under 0.25 s; 100,000 at most 11x that; under
# 200 MiB at 100,000); then the time of sorting 100,000 entries by each column, both ways, with
# none and with all of them selected (target: under 0.2 s each). Runs under Qt's offscreen
# platform: no display needed.
#
#   scripts/bench-viewer.sh [--build DIR] [--runs N]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
runs=3
while (($#)); do
    case "$1" in
    --build) build="$2"; shift ;;
    --runs) runs="$2"; shift ;;
    *) echo "usage: scripts/bench-viewer.sh [--build DIR] [--runs N]" >&2; exit 2 ;;
    esac
    shift
done

"$root/scripts/install-deps.sh" run
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEX_BUILD_BENCH=ON \
    -DVARNEX_BUILD_TESTS=OFF -DVARNEX_BUILD_FUZZ=OFF >/dev/null
ninja -C "$build" -j2 varnex-bench-viewer >/dev/null
QT_QPA_PLATFORM=offscreen "$build/bench/varnex-bench-viewer" --runs "$runs" 2> >(grep -v -e XDG_RUNTIME_DIR -e propagateSizeHints >&2)
