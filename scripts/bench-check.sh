#!/usr/bin/env bash
# `varnex-cli check` and `varnex-cli extract --orphans` on backups with a damaged directory
# sector: one sector of the directory in the middle of the file overwritten with zeros, which cuts
# folder lists and leaves entries that no folder lists. Made at two sizes (N/2 and N entries) so that the figures show whether the
# time grows in proportion to the entries; the intact backup of N entries is timed beside them.
# Prints, per file, the best wall time of several runs (the files taken in turn, run after run,
# so that load on the machine falls on all of them alike), the peak memory, the orphans found and
# the ratio of the two damaged sizes' times; then the same for extract --orphans (into a folder
# emptied before each run, outside the timing), with the files it put in lost+found. Targets, for
# both commands: linear in the entries (ratio near 2), peak memory under 64 MiB.
set -euo pipefail

usage() {
    cat <<EOF
usage: scripts/bench-check.sh [--build DIR] [--scratch DIR] [--runs N] [--entries N]
  --build DIR    build directory holding varnex-cli and tools/varnex-gen (default: <repo>/build)
  --scratch DIR  where the backups are written (default: /tmp/varnex-bench-check)
  --runs N       timed runs per file, best taken (default: 5)
  --entries N    entries of the larger backup (default: 100000)
EOF
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
scratch=/tmp/varnex-bench-check
runs=5
entries=100000
while (($#)); do
    case "$1" in
    --build) build="$2"; shift ;;
    --scratch) scratch="$2"; shift ;;
    --runs) runs="$2"; shift ;;
    --entries) entries="$2"; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
    shift
done

cli="$build/varnex-cli"
gen="$build/tools/varnex-gen"
for bin in "$cli" "$gen"; do
    [[ -x $bin ]] || { echo "bench-check: $bin is missing; build varnex-cli and varnex-gen first" >&2; exit 2; }
done
mkdir -p "$scratch"

# Zeros over the directory sector in the middle of the directory's chain (version 3 files:
# 512-byte sectors; the FAT sectors listed in the header, then in the DIFAT sectors).
damage() {
    python3 - "$1" <<'EOF'
import struct, sys
path = sys.argv[1]
with open(path, 'r+b') as f:
    data = f.read(512)
    nfat, first_dir = struct.unpack_from('<I', data, 44)[0], struct.unpack_from('<I', data, 48)[0]
    fat_sectors = list(struct.unpack_from('<109I', data, 76))
    difat = struct.unpack_from('<I', data, 68)[0]
    while difat < 0xFFFFFFFA and len(fat_sectors) < nfat:
        f.seek((difat + 1) * 512)
        words = struct.unpack('<128I', f.read(512))
        fat_sectors += words[:127]
        difat = words[127]
    fat_sectors = fat_sectors[:nfat]
    fat = []
    for s in fat_sectors:
        f.seek((s + 1) * 512)
        fat += struct.unpack('<128I', f.read(512))
    chain, s = [], first_dir
    while s < 0xFFFFFFFA and len(chain) <= len(fat):
        chain.append(s)
        s = fat[s]
    f.seek((chain[len(chain) // 2] + 1) * 512)
    f.write(bytes(512))
EOF
}

make_file() {  # NAME ENTRIES DAMAGED
    local file="$scratch/$1.stg"
    "$gen" backup "$file" --entries "$2" --folders $(($2 / 50)) --each 200 >/dev/null
    if (($3)); then damage "$file"; fi
}
half=$((entries / 2))
make_file intact "$entries" 0
make_file damaged-half "$half" 1
make_file damaged "$entries" 1

declare -A best mem orphans xbest xmem xlost
names=(intact damaged-half damaged)
target="$scratch/out"
for ((run = 0; run < runs; run++)); do
    for name in "${names[@]}"; do
        file="$scratch/$name.stg"
        rm -rf "$target"
        start=$(date +%s%N)
        /usr/bin/time -f '%M' -o "$scratch/x.time" "$cli" extract --quiet --orphans -C "$target" "$file" 2>/dev/null || true
        end=$(date +%s%N)
        ms=$(((end - start) / 1000000))
        if [[ -z ${xbest[$name]:-} || $ms -lt ${xbest[$name]} ]]; then xbest[$name]=$ms; fi
        xmem[$name]=$(tail -1 "$scratch/x.time")
        xlost[$name]=$(find "$target" -path "$target/lost+found*" -type f 2>/dev/null | wc -l)
    done
    for name in "${names[@]}"; do
        file="$scratch/$name.stg"
        out="$(mktemp)"
        start=$(date +%s%N)
        /usr/bin/time -f '%M' -o "$out.time" "$cli" check --quiet "$file" >"$out" || true
        end=$(date +%s%N)
        ms=$(((end - start) / 1000000))
        if [[ -z ${best[$name]:-} || $ms -lt ${best[$name]} ]]; then best[$name]=$ms; fi
        mem[$name]=$(tail -1 "$out.time")
        orphans[$name]=$(grep -c '^#' "$out" || true)
        rm -f "$out" "$out.time"
    done
done

echo "load: $(uptime | sed 's/.*load average: //')"
printf '%-14s %9s %10s %12s %9s\n' file entries best_ms peak_KiB orphans
printf '%-14s %9s %10s %12s %9s\n' intact "$entries" "${best[intact]}" "${mem[intact]}" "${orphans[intact]}"
printf '%-14s %9s %10s %12s %9s\n' damaged-half "$half" "${best[damaged-half]}" "${mem[damaged-half]}" "${orphans[damaged-half]}"
printf '%-14s %9s %10s %12s %9s\n' damaged "$entries" "${best[damaged]}" "${mem[damaged]}" "${orphans[damaged]}"
awk -v a="${best[damaged]}" -v b="${best[damaged-half]}" -v m="${mem[damaged]}" 'BEGIN {
    printf "time(%s entries) / time(half): %.2f (linear: about 2)\n", "'"$entries"'", (b > 0 ? a / b : 0)
    printf "peak memory, damaged: %.1f MiB (target: under 64)\n", m / 1024 }'

echo
echo "extract --orphans"
printf '%-14s %9s %10s %12s %11s\n' file entries best_ms peak_KiB lost+found
printf '%-14s %9s %10s %12s %11s\n' intact "$entries" "${xbest[intact]}" "${xmem[intact]}" "${xlost[intact]}"
printf '%-14s %9s %10s %12s %11s\n' damaged-half "$half" "${xbest[damaged-half]}" "${xmem[damaged-half]}" "${xlost[damaged-half]}"
printf '%-14s %9s %10s %12s %11s\n' damaged "$entries" "${xbest[damaged]}" "${xmem[damaged]}" "${xlost[damaged]}"
awk -v a="${xbest[damaged]}" -v b="${xbest[damaged-half]}" -v m="${xmem[damaged]}" 'BEGIN {
    printf "time(%s entries) / time(half): %.2f (linear: about 2)\n", "'"$entries"'", (b > 0 ? a / b : 0)
    printf "peak memory, damaged: %.1f MiB (target: under 64)\n", m / 1024 }'
rm -rf "$target" "$scratch/x.time"
