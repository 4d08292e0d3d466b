#!/usr/bin/env bash
# Paste benchmark: builds varnex-bench-paste (Release) and prints, for one entry of 1 GiB pasted
# the way a file manager asks for it, the time of the paste beside `cp` of the same file (runs
# alternating, target: within 1.2x) and the longest stall of the event loop while the file is
# written (a 10 ms timer's worst lateness, target: under 100 ms); the same for 10,000 entries of
# 2 KiB; and for 20,000 entries of 4 to 64 KiB under a descriptor limit of 1,024 (a desktop
# session's), the paste beside `cp -r` (target: within 1.2x, every file present). Runs under Qt's
# offscreen platform: no display needed.
#
#   scripts/bench-paste.sh [--build DIR] [--runs N] [--mib N] [--entries N] [--many N]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
runs=5
mib=1024
entries=10000
many=20000
while (($#)); do
    case "$1" in
    --build) build="$2"; shift ;;
    --runs) runs="$2"; shift ;;
    --mib) mib="$2"; shift ;;
    --entries) entries="$2"; shift ;;
    --many) many="$2"; shift ;;
    *) echo "usage: scripts/bench-paste.sh [--build DIR] [--runs N] [--mib N] [--entries N] [--many N]" >&2; exit 2 ;;
    esac
    shift
done

"$root/scripts/install-deps.sh" run
source "$root/scripts/bench-lib.sh"
bench_configure "$build" -DVARNEX_BUILD_BENCH=ON
ninja -C "$build" -j2 varnex-bench-paste >/dev/null
uptime
QT_QPA_PLATFORM=offscreen "$build/bench/varnex-bench-paste" --runs "$runs" --mib "$mib" --entries "$entries" --many "$many" 2> >(grep -v -e XDG_RUNTIME_DIR -e propagateSizeHints >&2)
