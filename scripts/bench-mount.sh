#!/usr/bin/env bash
# Mount benchmark: builds varnex-cli and varnex-gen, makes four backups with varnex-gen
#   big    one entry of 1 GiB
#   b      80,000 small entries (median 2 KiB) in 2,000 folders (bench-extract.sh's backup b)
#   tree   100,000 entries in 2,000 folders
#   flat   100,000 entries in one folder
# mounts each with `varnex-cli mount` and times, against its peer, in turns run by run:
#   cat of the 1 GiB entry through the mount to /dev/null      within 1.3x `varnex-cli cat` of it
#   cp -r of the mounted backup b                              within 1.5x `varnex-cli extract` of it
#                                                              (and cp -r of its plain tree beside them)
#   find DIR | wc -l on tree, from a fresh mount               under 0.5 s
#   ls -l of the folder of flat, from a fresh mount            under 1 s
#   the mount's peak memory in each                            under 64 MiB
# Each row is also timed against its floor (bench/bench_mount_floor.cpp, served the same way as
# the mount): the same bytes through FUSE with the least work, one file read with pread, or a
# tree of as many files of a fixed size listed from memory. ours/floor is what the mount itself
# adds; the floor against the peer is what FUSE and the program reading through it cost.
# The backups are in the page cache as read from disk (see `settle`). The cat through the mount is
# timed twice: with the mounted file's own pages dropped before each run (every byte through
# FUSE), and with them kept, as a second reader finds them. Times are the best of several runs.
# Needs root (or fusermount3) and /dev/fuse.
set -euo pipefail

usage() {
    cat <<EOF
usage: scripts/bench-mount.sh [--build DIR] [--scratch DIR] [--runs N] [--small] [--regen] [--cli BIN]
  --build DIR    build directory (default: <repo>/build-bench-mount)
  --scratch DIR  where the backups live; reused when present (default: /tmp/varnex-bench)
  --runs N       timed runs per command, best taken (default: 5)
  --small        a tenth of the entries and bytes, for a quick check
  --regen        write the backups again even if present
  --cli BIN      time this varnex-cli instead of the one built
EOF
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench-mount"
scratch=/tmp/varnex-bench
runs=5
small=0
regen=0
cli=""
while (($#)); do
    case "$1" in
    --build) build="$2"; shift ;;
    --scratch) scratch="$2"; shift ;;
    --runs) runs="$2"; shift ;;
    --small) small=1 ;;
    --regen) regen=1 ;;
    --cli) cli="$2"; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
    shift
done

"$root/scripts/install-deps.sh" bench
"$root/scripts/install-deps.sh" run

source "$root/scripts/bench-lib.sh"
bench_configure "$build" -DVARNEX_BUILD_VIEWER=OFF
ninja -C "$build" -j2 varnex-gen varnex-cli varnex-bench-mount-floor >/dev/null
gen="$build/tools/varnex-gen"
floor="$build/bench/varnex-bench-mount-floor"
ours="${cli:-$build/varnex-cli}"

mkdir -p "$scratch"
work="$(mktemp -d "$scratch/mount.XXXXXX")"
mnt="$work/mnt"
fmnt="$work/floor"
mkdir "$mnt" "$fmnt"
pid=""
fpid=""
unmount() {
    if mountpoint -q "$mnt"; then fusermount3 -u "$mnt" || fusermount3 -u -z "$mnt"; fi
    if [[ -n $pid ]]; then wait "$pid" 2>/dev/null || true; fi
    pid=""
}
unmount_floor() {
    if mountpoint -q "$fmnt"; then fusermount3 -u "$fmnt" || fusermount3 -u -z "$fmnt"; fi
    if [[ -n $fpid ]]; then wait "$fpid" 2>/dev/null || true; fi
    fpid=""
}
trap 'unmount; unmount_floor; rm -rf "$work"' EXIT

extract_backup_args "$small"

# wait_mounted DIR LOG WHAT: back once DIR is mounted; else what LOG says, and the end.
wait_mounted() {
    local i
    for ((i = 0; i < 2000; i++)); do
        mountpoint -q "$1" && return 0
        sleep 0.005
    done
    echo "bench-mount: $3 did not mount: $(cat "$2")" >&2
    exit 1
}
# mount_fresh FILE [OPTIONS]: FILE mounted on $mnt in the foreground, in the background of this
# shell ($pid), once the folder is there.
mount_fresh() {
    unmount
    "$ours" mount "$@" "$mnt" 2>"$work/mount.log" &
    pid=$!
    wait_mounted "$mnt" "$work/mount.log" "$1"
}
# floor_fresh ARGS...: the floor serving ARGS on $fmnt ($fpid), once the folder is there.
floor_fresh() {
    unmount_floor
    "$floor" "$@" "$fmnt" 2>"$work/floor.log" &
    fpid=$!
    wait_mounted "$fmnt" "$work/floor.log" "the floor"
}
# The peak resident memory of the mount so far, in MiB.
mount_peak_mib() { awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status"; }

# gen_backup NAME ARGS...: $scratch/mount-$tag$NAME.stg, made again when missing, made with other
# arguments, or with --regen.
gen_backup() {
    local file="$scratch/mount-$tag$1.stg" args="${*:2}"
    if ((regen)) || [[ ! -f $file || "$(cat "$file.args" 2>/dev/null)" != "$args" ]]; then
        rm -f "$file.args"
        "$gen" backup "$file" "${@:2}" >/dev/null
        echo "$args" >"$file.args"
    fi
    echo "$file"
}

if ((small)); then
    big=$(gen_backup big --entries 1 --folders 0 --each 100M)
    tree=$(gen_backup tree --entries 10000 --folders 200 --median 1K)
    flat=$(gen_backup flat --entries 10000 --folders 0 --median 1K)
else
    big=$(gen_backup big --entries 1 --folders 0 --each 1G)
    tree=$(gen_backup tree --entries 100000 --folders 2000 --median 1K)
    flat=$(gen_backup flat --entries 100000 --folders 0 --median 1K)
fi
make_backup b "${args_b[@]}"
b="$scratch/extract-${tag}b.stg"
settle "$big" "$tree" "$flat" "$b"

rows=()
# row WHAT TIME PEER RATIO FLOOR VERDICT NOTE
row() { rows+=("$(printf '%-44s %10s %-30s %7s  %-30s %-7s %s' "$@")"); }
# against_floor OURS FLOOR: the floor's time and ours/floor.
against_floor() { echo "floor $(fmt_s "$2"), ours $(ratio "$1" "$2")"; }
fmt_s() { awk -v t="$1" 'BEGIN { printf (t < 1 ? "%.0f ms" : "%.2f s"), (t < 1 ? t * 1000 : t) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
judge() { awk -v a="$1" -v most="$2" 'BEGIN { print (a <= most) ? "ok" : "MISSED" }'; }
status=0
# verdict A MOST: ok or MISSED; a miss makes the script's status 1 (judged here, not in a subshell).
verdict() {
    v=$(judge "$1" "$2")
    [[ $v == ok ]] || status=1
}
memory_row() {
    local what="$1" mib="$2"
    verdict "$mib" 64
    row "  memory of the mount: $what" "$mib MiB" "" "" "" "$v" "under 64 MiB"
}

# cat of the big entry, through the mount and by varnex-cli cat.
mount_fresh "$big"
entry_file=$(cd "$mnt" && ls)
element=$("$ours" tree "$big" | sed -n '2s/^  \(.*\)  (stream, .*/\1/p')
# The floor serves the whole backup file: as many bytes, read by pread alike.
floor_fresh file "$big"
drop="python3 -c 'import os,sys; fd = os.open(sys.argv[1], os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)'"
take_turns "$drop '$mnt/$entry_file'" "cat '$mnt/$entry_file' > /dev/null" true "'$ours' cat '$big' '$element' > /dev/null" \
    "$drop '$fmnt/data'" "cat '$fmnt/data' > /dev/null" >"$work/times"
read -r t_cold t_cli t_fcold < <(paste -sd' ' "$work/times")
take_turns true "cat '$mnt/$entry_file' > /dev/null" true "'$ours' cat '$big' '$element' > /dev/null" \
    true "cat '$fmnt/data' > /dev/null" >"$work/times"
read -r t_warm t_cli2 t_fwarm < <(paste -sd' ' "$work/times")
unmount_floor
r=$(ratio "$t_cold" "$t_cli")
verdict "${r%x}" 1.3
row "cat of a 1 GiB entry through the mount" "$(fmt_s "$t_cold")" "varnex-cli cat $(fmt_s "$t_cli")" "$r" "$(against_floor "$t_cold" "$t_fcold")" "$v" "within 1.3x; pages dropped each run"
r=$(ratio "$t_warm" "$t_cli2")
verdict "${r%x}" 1.6
row "  the same, its pages kept between opens" "$(fmt_s "$t_warm")" "varnex-cli cat $(fmt_s "$t_cli2")" "$r" "$(against_floor "$t_warm" "$t_fwarm")" "$v" "within 1.6x"
memory_row "cat" "$(mount_peak_mib)"

# cp -r of the mounted backup b against extract of it, each into a fresh folder; a fresh mount
# each run, so that every folder is listed and every byte read through FUSE.
peak=0
keep_peak() { [[ -n $pid ]] || return 0; local m; m=$(mount_peak_mib); peak=$(awk -v a="$peak" -v b="$m" 'BEGIN { print (b > a) ? b : a }'); }
prep_cp="rm -rf '$work/out'; mount_fresh '$b'"
prep_ex="keep_peak; rm -rf '$work/out'"
# The same files as a plain tree, copied by cp -r: what the copy itself costs.
plain="$scratch/extract-${tag}b.tree"
# The floor: as many files, of the median size, in as many folders.
floor_b=(tree "${args_b[1]}" "${args_b[3]}" 2048)
take_turns "$prep_cp" "cp -r '$mnt' '$work/out'" "$prep_ex" "'$ours' extract '$b' -C '$work/out' --quiet" \
    "rm -rf '$work/out'" "cp -r '$plain' '$work/out'" "rm -rf '$work/out'; floor_fresh ${floor_b[*]}" "cp -r '$fmnt' '$work/out'" \
    >"$work/times"
read -r t_cp t_ex t_plain t_fcp < <(paste -sd' ' "$work/times")
unmount_floor
keep_peak
rm -rf "$work/out"
r=$(ratio "$t_cp" "$t_ex")
verdict "${r%x}" 1.5
row "cp -r of the mounted 80,000-entry backup" "$(fmt_s "$t_cp")" "varnex-cli extract $(fmt_s "$t_ex")" "$r" "$(against_floor "$t_cp" "$t_fcp")" "$v" "within 1.5x"
row "  cp -r of the same files as a plain tree" "$(fmt_s "$t_plain")" "varnex-cli extract $(fmt_s "$t_ex")" "$(ratio "$t_plain" "$t_ex")" "" "" ""
memory_row "cp -r" "$peak"

# find and ls -l from fresh mounts: every folder listed on the way.
unmount
peak=0
tree_entries=100000 tree_folders=2000
((small)) && tree_entries=10000 tree_folders=200
take_turns "keep_peak; mount_fresh '$tree'" "find '$mnt' | wc -l" "floor_fresh tree $tree_entries $tree_folders 1024" "find '$fmnt' | wc -l" \
    >"$work/times"
read -r t_find t_ffind < <(paste -sd' ' "$work/times")
unmount_floor
mount_fresh "$tree"
keep_peak
count=$(find "$mnt" | wc -l)
verdict "$t_find" 0.5
row "find DIR | wc -l, $count names in $tree_folders folders" "$(fmt_s "$t_find")" "" "" "$(against_floor "$t_find" "$t_ffind")" "$v" "under 0.5 s"
memory_row "find" "$peak"
unmount
peak=0
take_turns "keep_peak; mount_fresh '$flat'" "ls -l '$mnt' > /dev/null" "floor_fresh tree $tree_entries 0 1024" "ls -l '$fmnt' > /dev/null" \
    >"$work/times"
read -r t_ls t_fls < <(paste -sd' ' "$work/times")
unmount_floor
mount_fresh "$flat"
keep_peak
verdict "$t_ls" 1
row "ls -l of one folder of $(ls "$mnt" | wc -l) entries" "$(fmt_s "$t_ls")" "" "" "$(against_floor "$t_ls" "$t_fls")" "$v" "under 1 s"
memory_row "ls -l" "$peak"
unmount

echo "varnex-cli mount, best of $runs runs ($(nproc) processors):"
printf '%s\n' "${rows[@]}"
exit "$status"
