#!/usr/bin/env bash
# Reader benchmark: builds the benchmark tools (Release), makes two compound files (many small
# streams in many folders; one large stream), and times our reader beside `7zz l`, `7zz x` and
# `cat FILE > /dev/null` with the file in the page cache. Prints a table against the targets:
#   walk (open + list everything)  at least 5x faster than `7zz l`
#   reading every stream           within 1.5x of `cat FILE > /dev/null` (many small streams),
#                                  within 1.2x (one large stream); timed in alternating runs
#   peak memory                    under 64 MiB
# Beside the reading row, varnex-bench-floor's time on the same file: the least any reader that
# loads the file's tables does (no checks, no objects), as a measure of what the machine allows;
# on the file of many small streams the reading is also timed in turns with it: within 1.3x.
# On the file of many small streams, `varnex-cli check` (every stream read to its end) against
# `cat FILE > /dev/null` plus the walk above: within 1.5x.
# Times are the best of several runs of whole processes, timed by hyperfine; the benchmark's
# own in-process figures are printed beside them.
set -euo pipefail

usage() {
    cat <<EOF
usage: scripts/bench-reader.sh [--build DIR] [--scratch DIR] [--runs N] [--size BYTES] [--regen]
                               [--reader BIN]
  --build DIR    build directory (default: <repo>/build-bench)
  --scratch DIR  where the test files live; reused when present (default: /tmp/varnex-bench)
  --runs N       timed runs per command, best taken (default: 5)
  --size BYTES   size of the large stream, K/M/G suffixes (default: 1G)
  --regen        write the test files again even if present
  --reader BIN   time this varnex-bench-reader instead of the one built (to compare versions)
  --million      also tree, check and ls of 1,000,000 entries in one folder against the same
                 entries in 1,000 folders (time and peak memory), and each against the same
                 command on 100,000 entries in one folder (growth, at most 11x; makes files of
                 about 200 MB, 200 MB and 20 MB)
environment: VARNEX_CLI=BIN times this varnex-cli's check instead of the one built
EOF
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
scratch=/tmp/varnex-bench
runs=5
size=1G
regen=0
reader=""
million=0
while (($#)); do
    case "$1" in
    --build) build="$2"; shift ;;
    --scratch) scratch="$2"; shift ;;
    --runs) runs="$2"; shift ;;
    --size) size="$2"; shift ;;
    --regen) regen=1 ;;
    --million) million=1 ;;
    --reader) reader="$2"; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
    shift
done

# The compiler, 7zz, hyperfine and GNU time, installed when missing.
"$root/scripts/install-deps.sh" bench

source "$root/scripts/bench-lib.sh"
bench_configure "$build" -DVARNEX_BUILD_BENCH=ON
ninja -C "$build" -j2 varnex-gen varnex-bench-reader varnex-bench-floor varnex-cli >/dev/null
gen="$build/tools/varnex-gen"
bench="${reader:-$build/bench/varnex-bench-reader}"
floor="$build/bench/varnex-bench-floor"
cli="${VARNEX_CLI:-$build/varnex-cli}"

# A file is made again when missing or when it was made with other arguments.
mkdir -p "$scratch"
make_file() {
    local file="$scratch/$1.stg" args="${*:2}"
    if ((regen)) || [[ ! -f $file || "$(cat "$file.args" 2>/dev/null)" != "$args" ]]; then
        rm -f "$file.args"
        "$gen" "$1" "$file" "${@:2}"
        echo "$args" >"$file.args"
    fi
}
# make_backup_as NAME ARGS...: a backup made by the generator under a name of its own.
make_backup_as() {
    local file="$scratch/$1.stg" args="backup ${*:2}"
    if ((regen)) || [[ ! -f $file || "$(cat "$file.args" 2>/dev/null)" != "$args" ]]; then
        rm -f "$file.args"
        "$gen" backup "$file" "${@:2}"
        echo "$args" >"$file.args"
    fi
}
make_file tree
make_file big --size "$size"
# 100,000 backup entries for find against tree (both walk every folder and print every path).
make_file backup --entries 100000 --folders 2000 --median 256
if ((million)); then
    make_backup_as one --entries 1000000 --folders 0 --each 16
    make_backup_as many --entries 1000000 --folders 1000 --each 16
    make_backup_as one100k --entries 100000 --folders 0 --each 16
fi

work="$(mktemp -d "$scratch/run.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# best CMD: the best wall time in seconds of `runs` runs, after one run that warms the cache.
porcelain() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

rows=()
row() { rows+=("$(printf '%-9s %-34s %12s %-22s %8s  %-10s %s' "$@")"); }
fmt_s() { awk -v t="$1" 'BEGIN { printf (t < 1 ? "%.1f ms" : "%.2f s"), (t < 1 ? t * 1000 : t) }'; }

status=0
for name in tree big; do
    file="$scratch/$name.stg"
    q="'$file'"
    # In the page cache as read from disk, not as varnex-gen wrote it: `cat` reads a file cached
    # in the large pieces of read-ahead three times as fast as one cached in the pieces it was
    # written in, and a backup is usually read from disk.
    settle "$file"
    "$bench" "$file" --porcelain --repeat "$runs" >"$work/inproc"
    walk_in=$(porcelain walk_s "$work/inproc")
    read_in=$(porcelain read_s "$work/inproc")
    elements=$(porcelain elements "$work/inproc")
    eps=$(porcelain walk_elements_per_s "$work/inproc")
    mibs=$(porcelain read_mib_per_s "$work/inproc")

    walk=$(best "'$bench' $q --walk --repeat 1 --no-warm")
    # Reading and its peer in turns, so that the machine's load falls on both: medians.
    read -r readall catt < <(alternate 3 "'$bench' $q --read --repeat 1 --no-warm" "cat $q")
    read -r floort floorcat < <(alternate 3 "'$floor' $q" "cat $q")
    list=$(best "7zz l $q")
    x=$(runs=$((runs < 3 ? runs : 3)) best "rm -rf '$work/x'" "7zz x -y -o'$work/x' $q")
    rm -rf "$work/x"
    rss=$(peak_rss_mib "$bench" "$file" --read --repeat 1 --no-warm)

    walk_ratio=$(awk -v a="$list" -v b="$walk" 'BEGIN { printf "%.1fx", a / b }')
    read_ratio=$(awk -v a="$readall" -v b="$catt" 'BEGIN { printf "%.2fx", a / b }')
    walk_ok=$(awk -v a="$list" -v b="$walk" 'BEGIN { print (a / b >= 5) ? "ok" : "MISSED" }')
    read_most=1.5
    [[ $name == big ]] && read_most=1.2
    read_ok=$(awk -v a="$readall" -v b="$catt" -v most="$read_most" 'BEGIN { print (a / b <= most) ? "ok" : "MISSED" }')
    rss_ok=$(awk -v r="$rss" 'BEGIN { print (r < 64) ? "ok" : "MISSED" }')
    for v in "$walk_ok" "$read_ok" "$rss_ok"; do [[ $v == ok ]] || status=1; done

    row "$name" "open + walk $elements elements" "$(fmt_s "$walk")" "7zz l $(fmt_s "$list")" "$walk_ratio" ">= 5x" "$walk_ok"
    row "" "  in process: $(fmt_s "$walk_in"), ${eps} el/s" "" "" "" "" ""
    row "" "read every stream (1 KiB reads)" "$(fmt_s "$readall")" "cat $(fmt_s "$catt")" "$read_ratio" "<= ${read_most}x" "$read_ok"
    row "" "  in process: $(fmt_s "$read_in"), ${mibs} MiB/s" "" "7zz x $(fmt_s "$x")" "" "" ""
    row "" "  floor (varnex-bench-floor)" "$(fmt_s "$floort")" "cat $(fmt_s "$floorcat")" \
        "$(awk -v a="$floort" -v b="$floorcat" 'BEGIN { printf "%.2fx", a / b }')" "" ""
    if [[ $name == tree ]]; then
        # Small reads against the floor itself, in turns with it.
        read -r readfl floorrd < <(alternate 3 "'$bench' $q --read --repeat 1 --no-warm" "'$floor' $q")
        floor_ok=$(awk -v a="$readfl" -v b="$floorrd" 'BEGIN { print (a / b <= 1.3) ? "ok" : "MISSED" }')
        [[ $floor_ok == ok ]] || status=1
        row "" "  reading against the floor" "$(fmt_s "$readfl")" "floor $(fmt_s "$floorrd")" \
            "$(awk -v a="$readfl" -v b="$floorrd" 'BEGIN { printf "%.2fx", a / b }')" "<= 1.3x" "$floor_ok"
    fi
    row "" "peak RSS (time -v, read pass)" "$rss MiB" "" "" "< 64 MiB" "$rss_ok"
    if [[ $name == tree ]]; then
        # The streams of this file are no backup entries: check reports each (exit status 1).
        read -r checkt checkcat < <(ignore_status=1 alternate 3 "'$cli' check --quiet $q" "cat $q")
        peer=$(awk -v c="$checkcat" -v w="$walk" 'BEGIN { print c + w }')
        check_ok=$(awk -v a="$checkt" -v b="$peer" 'BEGIN { print (a / b <= 1.5) ? "ok" : "MISSED" }')
        [[ $check_ok == ok ]] || status=1
        row "" "check (every stream read)" "$(fmt_s "$checkt")" "cat+walk $(fmt_s "$peer")" \
            "$(awk -v a="$checkt" -v b="$peer" 'BEGIN { printf "%.2fx", a / b }')" "<= 1.5x" "$check_ok"
        row "" "  cat $(fmt_s "$checkcat") + walk $(fmt_s "$walk")" "" "" "" "" ""
    fi
done

# find FILE alone: the flat list of every path; find --size also reads each entry's header.
q="'$scratch/backup.stg'"
settle "$scratch/backup.stg"
read -r findt treet < <(alternate 3 "'$cli' find $q" "'$cli' tree $q")
read -r findsize treet2 < <(alternate 3 "'$cli' find $q --size +1k" "'$cli' tree $q")
find_ok=$(awk -v a="$findt" -v b="$treet" 'BEGIN { print (a / b <= 1.5) ? "ok" : "MISSED" }')
[[ $find_ok == ok ]] || status=1
row "backup" "find, 100,000 entries" "$(fmt_s "$findt")" "tree $(fmt_s "$treet")" \
    "$(awk -v a="$findt" -v b="$treet" 'BEGIN { printf "%.2fx", a / b }')" "<= 1.5x" "$find_ok"
row "" "  find --size +1k (each header read)" "$(fmt_s "$findsize")" "tree $(fmt_s "$treet2")" \
    "$(awk -v a="$findsize" -v b="$treet2" 'BEGIN { printf "%.2fx", a / b }')" "" ""

# One folder of a million entries costs what the same entries in 1,000 folders cost: check
# against check; ls of the folder against ls of the folders of the second level of the other
# file (968 of its 1,000 folders, 968,000 of its entries), one pattern for all of them.
# million_rows WHAT LABEL PEER ARGS...: time and peak memory of `varnex-cli ARGS one.stg` against
# the same with many.stg and the arguments PEER after it (LABEL: what that lists), as two rows.
million_rows() {
    local what="$1" label="$2" peer="$3" t1 tm r1 rm_ ok
    shift 3
    read -r t1 tm < <(alternate 3 "'$cli' $* '$scratch/one.stg'" "'$cli' $* '$scratch/many.stg' $peer")
    r1=$(peak_rss_mib "$cli" "$@" "$scratch/one.stg") rm_=$(eval "peak_rss_mib '$cli' $* '$scratch/many.stg' $peer")
    ok=$(awk -v a="$t1" -v b="$tm" -v x="$r1" -v y="$rm_" 'BEGIN { print (a / b <= 1.3 && x / y <= 1.5) ? "ok" : "MISSED" }')
    [[ $ok == ok ]] || status=1
    row "one" "$what, 1,000,000 entries, 1 folder" "$(fmt_s "$t1")" "$label $(fmt_s "$tm")" \
        "$(awk -v a="$t1" -v b="$tm" 'BEGIN { printf "%.2fx", a / b }')" "<= 1.3x" "$ok"
    row "" "  peak memory ${r1} MiB" "" "$label ${rm_} MiB" "$(awk -v a="$r1" -v b="$rm_" 'BEGIN { printf "%.2fx", a / b }')" \
        "<= 1.5x" ""
}
# growth_row WHAT ARGS...: `varnex-cli ARGS` of one folder of 1,000,000 entries against the same
# of one folder of 100,000, in turns: linear time is 10x.
growth_row() {
    local what="$1" big small ok
    shift
    read -r big small < <(alternate 3 "'$cli' $* '$scratch/one.stg'" "'$cli' $* '$scratch/one100k.stg'")
    ok=$(awk -v a="$big" -v b="$small" 'BEGIN { print (a / b <= 11) ? "ok" : "MISSED" }')
    [[ $ok == ok ]] || status=1
    row "" "  growth from 100,000 entries" "$(fmt_s "$big")" "100,000 $(fmt_s "$small")" \
        "$(awk -v a="$big" -v b="$small" 'BEGIN { printf "%.1fx", a / b }')" "<= 11x" "$ok"
}
if ((million)); then
    settle "$scratch/one.stg" "$scratch/many.stg" "$scratch/one100k.stg"
    million_rows tree "1,000 folders" "" tree
    growth_row tree tree
    million_rows check "1,000 folders" "" check -q
    growth_row check check -q
    million_rows ls "968 folders" "'*/*/*'" ls
    growth_row ls ls
fi

echo
echo "reader: $bench"
echo "files:  $scratch/tree.stg ($(stat -c %s "$scratch/tree.stg") bytes), $scratch/big.stg ($(stat -c %s "$scratch/big.stg") bytes), $scratch/backup.stg ($(stat -c %s "$scratch/backup.stg") bytes)"
echo "load:   $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; best of $runs runs, page cache warm;"
echo "        reads against cat: medians of 3 alternating rounds of $runs runs each"
echo
printf '%-9s %-34s %12s %-22s %8s  %-10s %s\n' file measure ours peer ratio target ""
printf '%s\n' "${rows[@]}"
exit $status
