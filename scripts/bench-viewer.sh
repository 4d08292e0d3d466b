#!/usr/bin/env bash
# Viewer benchmark: builds varnex-bench-viewer (Release) and prints, for folders of 1,000, 10,000
# and 100,000 entries, the time from selecting the folder until the list is filled and painted,
# and the peak memory, beside the floor (varnex-bench-list-floor: the same view filled by Qt alone
# over a trivial model), against the targets (10,000 under 0.25 s; 100,000 at most 11x that and
# within 3x the floor; under 200 MiB at 100,000); then the time of sorting 100,000 entries by each column, both ways, with
# none and with all of them selected (target: under 0.2 s each); 100,000 entries in List, Small
# Icon and Large Icon (filled and painted under 0.3 s, a resize under 50 ms); 50,000 of 100,000
# selected and sorted by Modify (the walk a restore makes under 50 ms, the clipboard's group
# descriptor under 0.3 s); a root of 100,000 folders opened until the tree is painted (under
# 0.3 s). With --peer, every figure of the first tables is also taken, run by run in turn, from
# another build of the benchmark (for instance one of main), with the ratio. Runs under Qt's
# offscreen platform: no display needed.
#
#   scripts/bench-viewer.sh [--build DIR] [--runs N] [--peer PATH]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
runs=3
peer=()
while (($#)); do
    case "$1" in
    --build) build="$2"; shift ;;
    --runs) runs="$2"; shift ;;
    --peer) peer=(--peer "$(realpath "$2")"); shift ;;
    *) echo "usage: scripts/bench-viewer.sh [--build DIR] [--runs N] [--peer PATH]" >&2; exit 2 ;;
    esac
    shift
done

"$root/scripts/install-deps.sh" run
source "$root/scripts/bench-lib.sh"
bench_configure "$build" -DVARNEX_BUILD_BENCH=ON
ninja -C "$build" -j2 varnex-bench-viewer varnex-bench-list-floor >/dev/null
QT_QPA_PLATFORM=offscreen "$build/bench/varnex-bench-viewer" --runs "$runs" "${peer[@]}" 2> >(grep -v -e XDG_RUNTIME_DIR -e propagateSizeHints >&2)
