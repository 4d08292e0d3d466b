#!/usr/bin/env bash
# Extraction benchmark: builds varnex-cli and varnex-gen, makes three backups with varnex-gen
#   a  about 5,000 entries, 200 MB in all, in 200 folders
#   b  80,000 small entries (median 2 KiB) in 2,000 folders
#   c  8 entries of 128 MiB
# and times `varnex-cli extract FILE -C DIR --quiet` beside `7zz x FILE -oDIR` of the same file
# and `cp -r` of the same files as a plain directory tree (made once, by our own extract), and
# against the floor: varnex-bench-extract-floor making that same tree (the same files, bytes, modes
# and times) with open, write, utimensat and close alone, its bytes read with pread from one file
# packed before anything is timed, on 1 thread and on as many as the script may run on. Every
# run writes into a fresh, empty folder on the file system of the scratch folder, with the backup
# and the plain tree in the page cache alike (dropped and read back first: see `settle`), and the
# commands take turns run by run. Prints a table against the targets:
#   ours at most 0.8x the time of `7zz x`, on every backup
#   c: ours within 1.1x of `cp -r` of the same bytes
#   peak memory of ours under 64 MiB
#   start-up: `varnex-cli --version` within 2.5x of `/bin/true` (itself linked dynamically),
#     alternating runs, medians; a static varnex-cli (-DVARNEX_STATIC_CLI=ON, built beside it in
#     <build>-static) is timed the same way and shown for comparison
#   b: `extract --overwrite=always` over an existing extraction within 1.5x of a fresh one
#   b: ours (one writing thread more than the processors) at most 0.6x of `--jobs 1`, and
#      `--jobs N` within 1.25x of the floor on N threads (N: the processors the script may use)
#   c: `extract --manifest` within 1.15x of `extract` pinned to 3 cores, 1.4x pinned to 2
#      (`taskset -c`; the median of the ratios of alternating runs)
# Times are the best of several runs of whole processes. MB are 10^6 bytes
# of entry data (headers not counted).
set -euo pipefail

usage() {
    cat <<EOF
usage: scripts/bench-extract.sh [--build DIR] [--scratch DIR] [--runs N] [--small] [--regen]
                                [--cli BIN] [--only a|b|c] [--cpus LIST]
  --build DIR    build directory (default: <repo>/build-bench-extract)
  --scratch DIR  where the backups and plain trees live; reused when present
                 (default: /tmp/varnex-bench)
  --runs N       timed runs per command, best taken (default: 5)
  --small        a tenth of the entries and bytes (c: 8 x 16 MiB), for a quick check
  --regen        write the backups and trees again even if present
  --cli BIN      time this varnex-cli instead of the one built (to compare versions)
  --only X       time one backup only (may be given more than once)
  --cpus LIST    the processors the floor counts for its threads and the manifest rows are
                 pinned to, the first 2 and the first 3
                 (as taskset -c takes them; default: those this script may run on)
EOF
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench-extract"
scratch=/tmp/varnex-bench
runs=5
small=0
regen=0
cli=""
only=()
cpus_list=""
while (($#)); do
    case "$1" in
    --build) build="$2"; shift ;;
    --scratch) scratch="$2"; shift ;;
    --runs) runs="$2"; shift ;;
    --small) small=1 ;;
    --regen) regen=1 ;;
    --cli) cli="$2"; shift ;;
    --only) only+=("$2"); shift ;;
    --cpus) cpus_list="$2"; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
    shift
done

# The compiler, 7zz, hyperfine and GNU time, installed when missing.
"$root/scripts/install-deps.sh" bench

source "$root/scripts/bench-lib.sh"
bench_configure "$build"
ninja -C "$build" -j2 varnex-gen varnex-cli varnex-bench-extract-floor >/dev/null
bench_configure "$build-static" -DVARNEX_BUILD_BENCH=OFF -DVARNEX_BUILD_VIEWER=OFF -DVARNEX_STATIC_CLI=ON
ninja -C "$build-static" -j2 varnex-cli >/dev/null
static_cli="$build-static/varnex-cli"
gen="$build/tools/varnex-gen"
ours="${cli:-$build/varnex-cli}"
floor="$build/bench/varnex-bench-extract-floor"
# The processors this script may run on (taskset -c before it, or --cpus), and how many.
mapfile -t cpus < <(echo "${cpus_list:-$(taskset -cp $$ | sed 's/.*: //')}" | tr ',' '\n' |
    awk -F- '{ for (i = $1; i <= ($2 == "" ? $1 : $2); i++) print i }')
ncpu=${#cpus[@]}

mkdir -p "$scratch"

work="$(mktemp -d "$scratch/run.XXXXXX")"
trap 'rm -rf "$work"' EXIT

extract_backup_args "$small"

rows=()
row() { rows+=("$(printf '%-5s %-42s %10s %-18s %7s  %-8s %s' "$@")"); }
fmt_s() { awk -v t="$1" 'BEGIN { printf (t < 1 ? "%.0f ms" : "%.2f s"), (t < 1 ? t * 1000 : t) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
judge() { awk -v a="$1" -v b="$2" -v most="$3" 'BEGIN { print (a / b <= most) ? "ok" : "MISSED" }'; }

status=0
for name in a b c; do
    if ((${#only[@]})) && [[ " ${only[*]} " != *" $name "* ]]; then continue; fi
    case $name in
    a) args=("${args_a[@]}") ;;
    b) args=("${args_b[@]}") ;;
    c) args=("${args_c[@]}") ;;
    esac
    make_backup "$name" "${args[@]}"
    file="$scratch/extract-$tag$name.stg"
    tree="$scratch/extract-$tag$name.tree"
    out="$work/out"
    entries=$(find "$tree" -type f | wc -l)
    bytes=$(find "$tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    folders=$(find "$tree" -mindepth 1 -type d | wc -l)
    "$floor" pack "$tree" "$work/floor.list"
    settle "$file" "$tree" "$work/floor.list.data"

    { read -r t_ours; read -r t_7zz; read -r t_cp; read -r t_floor; read -r t_floor_n; read -r t_one; read -r t_n; } < <(take_turns \
        "rm -rf '$out' && mkdir '$out'" "'$ours' extract '$file' -C '$out' --quiet" \
        "rm -rf '$out'" "7zz x -y -o'$out' '$file'" \
        "rm -rf '$out'" "cp -r '$tree' '$out'" \
        "rm -rf '$out' && mkdir '$out'" "'$floor' '$work/floor.list' '$out'" \
        "rm -rf '$out' && mkdir '$out'" "'$floor' --threads $ncpu '$work/floor.list' '$out'" \
        "rm -rf '$out' && mkdir '$out'" "'$ours' extract '$file' -C '$out' --quiet --jobs 1" \
        "rm -rf '$out' && mkdir '$out'" "'$ours' extract '$file' -C '$out' --quiet --jobs $ncpu")
    rm -f "$work/floor.list" "$work/floor.list.data"
    rm -rf "$out" && mkdir "$out"
    rss=$(peak_rss_mib "$ours" extract "$file" -C "$out" --quiet)
    rm -rf "$out"

    mbs=$(awk -v b="$bytes" -v t="$t_ours" 'BEGIN { printf "%.0f", b / 1e6 / t }')
    eps=$(awk -v n="$entries" -v t="$t_ours" 'BEGIN { printf "%.0f", n / t }')
    ok_7zz=$(judge "$t_ours" "$t_7zz" 0.8)
    rss_ok=$(awk -v r="$rss" 'BEGIN { print (r < 64) ? "ok" : "MISSED" }')
    if [[ $name == c ]]; then ok_cp=$(judge "$t_ours" "$t_cp" 1.1); target_cp="<= 1.1x"; else ok_cp=""; target_cp=""; fi
    for v in "$ok_7zz" "$rss_ok" "${ok_cp:-ok}"; do [[ $v == ok ]] || status=1; done

    size_mb=$(awk -v b="$bytes" 'BEGIN { printf "%.0f", b / 1e6 }')
    row "$name" "extract $entries entries, $size_mb MB" "$(fmt_s "$t_ours")" "7zz x $(fmt_s "$t_7zz")" \
        "$(ratio "$t_ours" "$t_7zz")" "<= 0.8x" "$ok_7zz"
    row "" "  $mbs MB/s, $eps entries/s, $folders folders" "" "cp -r $(fmt_s "$t_cp")" \
        "$(ratio "$t_ours" "$t_cp")" "$target_cp" "$ok_cp"
    # The threads that write: ours on one (as before it wrote on several) and on as many as the
    # floor, each against the floor on as many.
    if [[ $name == b ]]; then
        ok_one=$(judge "$t_ours" "$t_one" 0.6); ok_n=$(judge "$t_n" "$t_floor_n" 1.25); target_one="<= 0.6x"; target_n="<= 1.25x"
        for v in "$ok_one" "$ok_n"; do [[ $v == ok ]] || status=1; done
    else
        ok_one=""; ok_n=""; target_one=""; target_n=""
    fi
    row "" "  the default ($((ncpu + 1)) writing threads)" "" "--jobs 1 $(fmt_s "$t_one")" "$(ratio "$t_ours" "$t_one")" \
        "$target_one" "$ok_one"
    row "" "  --jobs 1, against the floor on 1 thread" "$(fmt_s "$t_one")" "floor $(fmt_s "$t_floor")" \
        "$(ratio "$t_one" "$t_floor")" "" ""
    row "" "  --jobs $ncpu, against the floor on $ncpu" "$(fmt_s "$t_n")" "floor $(fmt_s "$t_floor_n")" \
        "$(ratio "$t_n" "$t_floor_n")" "$target_n" "$ok_n"
    row "" "  the floor on $ncpu threads" "$(fmt_s "$t_floor_n")" "floor $(fmt_s "$t_floor")" \
        "$(ratio "$t_floor_n" "$t_floor")" "" ""
    row "" "peak RSS (time -v)" "$rss MiB" "" "" "< 64 MiB" "$rss_ok"

    # Replacing: the same extraction again over an existing one (--overwrite=always), against a
    # fresh one into an empty folder; and, to show what freeing the old files costs on this file
    # system by itself, a fresh one after `rm -rf` of the old tree (timed together).
    if [[ $name == b ]]; then
        again="rm -rf '$out' && '$ours' extract '$file' -C '$out' --quiet && sync"
        { read -r t_fresh; read -r t_over; read -r t_rm; } < <(take_turns \
            "rm -rf '$out' && mkdir '$out' && sync" "'$ours' extract '$file' -C '$out' --quiet" \
            "$again" "'$ours' extract '$file' -C '$out' --quiet --overwrite=always" \
            "$again" "rm -rf '$out' && mkdir '$out' && '$ours' extract '$file' -C '$out' --quiet")
        rm -rf "$out"
        ok_over=$(judge "$t_over" "$t_fresh" 1.5)
        [[ $ok_over == ok ]] || status=1
        row "" "extract --overwrite=always over it" "$(fmt_s "$t_over")" "fresh $(fmt_s "$t_fresh")" \
            "$(ratio "$t_over" "$t_fresh")" "<= 1.5x" "$ok_over"
        row "" "  rm -rf of the old tree, then fresh" "$(fmt_s "$t_rm")" "fresh $(fmt_s "$t_fresh")" \
            "$(ratio "$t_rm" "$t_fresh")" "" ""
    fi

    # The manifest of the large entries: their digests are taken on several threads while the
    # copy goes on. Pinned to 2 and to 3 processors, in alternating runs (either first in turn);
    # each run's ratio, and the median of those.
    if [[ $name == c ]]; then
        for n in 2 3; do
            ((${#cpus[@]} >= n)) || continue
            set_="$(IFS=,; echo "${cpus[*]:0:n}")"
            plain="taskset -c $set_ '$ours' extract '$file' -C '$out' --quiet"
            with="$plain --manifest '$work/m.jsonl'"
            ratios=() t_m=() t_p=()
            for ((i = 0; i < runs + 1; i++)); do
                order=(with plain)
                ((i % 2)) && order=(plain with)
                for which in "${order[@]}"; do
                    rm -rf "$out" "$work/m.jsonl" && mkdir "$out"
                    cmd=$plain
                    [[ $which == with ]] && cmd=$with
                    t0=$EPOCHREALTIME
                    eval "$cmd" >/dev/null 2>&1
                    t1=$EPOCHREALTIME
                    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
                    [[ $which == with ]] && tw=$t || tp=$t
                done
                ((i == 0)) && continue  # warm-up
                t_m+=("$tw") t_p+=("$tp")
                ratios+=("$(awk -v a="$tw" -v b="$tp" 'BEGIN { print a / b }')")
            done
            rm -rf "$out" "$work/m.jsonl"
            r=$(printf '%s\n' "${ratios[@]}" | median)
            most=1.4
            ((n >= 3)) && most=1.15
            ok=$(awk -v r="$r" -v m="$most" 'BEGIN { print (r <= m) ? "ok" : "MISSED" }')
            [[ $ok == ok ]] || status=1
            row "" "extract --manifest, taskset -c $set_" "$(fmt_s "$(printf '%s\n' "${t_m[@]}" | median)")" \
                "extract $(fmt_s "$(printf '%s\n' "${t_p[@]}" | median)")" \
                "$(awk -v r="$r" 'BEGIN { printf "%.2fx", r }')" "<= ${most}x" "$ok"
            best_m=$(printf '%s\n' "${t_m[@]}" | sort -g | head -1)
            best_p=$(printf '%s\n' "${t_p[@]}" | sort -g | head -1)
            row "" "  each run: $(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ printf "%s%.2f", (NR > 1 ? " " : ""), $1 }')" "" "" "" "" ""
            row "" "  best of each" "$(fmt_s "$best_m")" "extract $(fmt_s "$best_p")" "$(ratio "$best_m" "$best_p")" "" ""
        done
    fi
done

# Start-up: what every command pays before it does anything, against a program that does nothing
# (and that is linked dynamically too); the static build's beside it, for comparison.
start_runs=$((runs < 20 ? 20 : runs))
read -r t_start t_true < <(runs=$start_runs alternate 5 "'$ours' --version" /bin/true)
read -r t_static t_true_static < <(runs=$start_runs alternate 5 "'$static_cli' --version" /bin/true)
ok_start=$(judge "$t_start" "$t_true" 2.5)
[[ $ok_start == ok ]] || status=1
start_ms() { awk -v t="$1" 'BEGIN { printf "%.2f ms", t * 1000 }'; }
linkage() { if readelf -d "$1" | grep -q '(NEEDED)'; then echo dynamic; else echo static; fi; }
row "-" "start-up (--version), $(linkage "$ours")" "$(start_ms "$t_start")" "/bin/true $(start_ms "$t_true")" \
    "$(ratio "$t_start" "$t_true")" "<= 2.5x" "$ok_start"
row "" "  $(linkage "$static_cli") (-DVARNEX_STATIC_CLI=ON)" "$(start_ms "$t_static")" "/bin/true $(start_ms "$t_true_static")" \
    "$(ratio "$t_static" "$t_true_static")" "" ""

echo
echo "ours:    $ours"
echo "static:  $static_cli"
for name in a b c; do
    file="$scratch/extract-$tag$name.stg"
    [[ -f $file ]] && echo "file $name:  $file ($(stat -c %s "$file") bytes; varnex-gen backup $(cat "$file.args"))"
done
echo "target:  $(df --output=fstype "$scratch" | tail -1) file system under $scratch"
echo "load:    $(cut -d' ' -f1-3 /proc/loadavg); run on $ncpu of the machine's $(getconf _NPROCESSORS_ONLN) cores (${cpus[*]}); best of $runs alternating runs, page cache warm"
echo "         start-up: medians of 5 alternating rounds of $start_runs runs each"
echo
printf '%-5s %-42s %10s %-18s %7s  %-8s %s\n' file measure ours peer ratio target ""
printf '%s\n' "${rows[@]}"
exit $status
