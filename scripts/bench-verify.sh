#!/usr/bin/env bash
# verify and extract --manifest benchmark: builds varnex-cli and varnex-gen in Release, makes the
# backups of scripts/bench-extract.sh (the same arguments, the same scratch files, reused when
# present) and prints a table against the targets:
#   verify of backup b (80,000 entries) against its extraction: at most 1.2x the time of
#     `diff -r` between two copies of that extraction (same files, page cache warm for both)
#   peak memory of verify under 64 MiB
#   verify --manifest of that extraction: at most 1.2x the time of `openssl dgst -sha256` of its
#     files, under 64 MiB; a manifest of one 1 GB line, and /dev/zero, refused in under a second
#     and 64 MiB
#   extract --manifest: at most 1.15x the larger of the time of extract without it and that of
#     `openssl dgst -sha256` of the same bytes (hashing alone, the bound where entries are big),
#     on backups a, b and c; its time against extract alone is printed beside it
# The two commands of each pair run alternately, one after the other, $runs times each, and the
# best time of each is compared, so that a change in the machine's load falls on both.
set -euo pipefail

usage() {
    cat <<EOF
usage: scripts/bench-verify.sh [--build DIR] [--scratch DIR] [--runs N] [--small] [--only a|b|c]
                              [--no-verify]
  --build DIR    build directory (default: <repo>/build-bench-extract, shared with bench-extract.sh)
  --scratch DIR  where the backups and trees live; reused when present (default: /tmp/varnex-bench)
  --runs N       timed runs per command, best taken (default: 5)
  --small        a tenth of the entries and bytes (c: 8 x 16 MiB), for a quick check
  --only X       extract --manifest on this backup only (may be given more than once)
  --no-verify    time extract --manifest only, not verify (against diff -r, and --manifest)
EOF
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench-extract"
scratch=/tmp/varnex-bench
runs=5
small=0
only=()
verify=1
while (($#)); do
    case "$1" in
    --build) build="$2"; shift ;;
    --scratch) scratch="$2"; shift ;;
    --runs) runs="$2"; shift ;;
    --small) small=1 ;;
    --only) only+=("$2"); shift ;;
    --no-verify) verify=0 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
    shift
done

"$root/scripts/install-deps.sh" bench

source "$root/scripts/bench-lib.sh"
bench_configure "$build"
ninja -C "$build" -j2 varnex-gen varnex-cli >/dev/null
gen="$build/tools/varnex-gen"
ours="$build/varnex-cli"

mkdir -p "$scratch"

work="$(mktemp -d "$scratch/verify-run.XXXXXX")"
trap 'rm -rf "$work"' EXIT
extract_backup_args "$small"


rows=()
row() { rows+=("$(printf '%-5s %-44s %10s %-22s %7s  %-8s %s' "$@")"); }
fmt_s() { awk -v t="$1" 'BEGIN { printf (t < 1 ? "%.0f ms" : "%.2f s"), (t < 1 ? t * 1000 : t) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
judge() { awk -v a="$1" -v b="$2" -v most="$3" 'BEGIN { print (a / b <= most) ? "ok" : "MISSED" }'; }
status=0

# verify against diff -r, on backup b.
if ((verify)); then
    make_backup b "${args_b[@]}"
    file="$scratch/extract-${tag}b.stg"
    tree="$scratch/extract-${tag}b.tree"
    copy="$scratch/extract-${tag}b.tree-copy"
    [[ -d $copy ]] || cp -a "$tree" "$copy"
    entries=$(find "$tree" -type f | wc -l)
    # Both trees and the backup read once, so that every timed run finds them in the page cache.
    cat "$file" >/dev/null
    diff -r "$tree" "$copy" >/dev/null
    { read -r t_verify; read -r t_diff; } < <(take_turns true "'$ours' verify '$file' -C '$tree'" true "diff -r '$tree' '$copy'")
    "$ours" verify "$file" -C "$tree" >"$work/verify.out" || { echo "verify found differences:"; tail -3 "$work/verify.out"; status=1; }
    rss=$(peak_rss_mib "$ours" verify "$file" -C "$tree")
    ok=$(judge "$t_verify" "$t_diff" 1.2)
    rss_ok=$(awk -v r="$rss" 'BEGIN { print (r < 64) ? "ok" : "MISSED" }')
    for v in "$ok" "$rss_ok"; do [[ $v == ok ]] || status=1; done
    row b "verify $entries entries against the backup" "$(fmt_s "$t_verify")" "diff -r $(fmt_s "$t_diff")" \
        "$(ratio "$t_verify" "$t_diff")" "<= 1.2x" "$ok"
    row "" "peak RSS (time -v)" "$rss MiB" "" "" "< 64 MiB" "$rss_ok"

    # verify --manifest of the same extraction against hashing its files alone: the digests are
    # the work, opening and reading the files the rest.
    mtree="$work/mtree"
    "$ours" extract "$file" -C "$mtree" --quiet --manifest "$work/b.jsonl"
    settle "$mtree" "$work/b.jsonl"
    { read -r t_vm; read -r t_hash; } < <(take_turns true "'$ours' verify --manifest '$work/b.jsonl' -C '$mtree'" \
        true "find '$mtree' -type f -print0 | xargs -0 openssl dgst -sha256")
    "$ours" verify --manifest "$work/b.jsonl" -C "$mtree" >"$work/vm.out" ||
        { echo "verify --manifest found differences:"; tail -3 "$work/vm.out"; status=1; }
    rss=$(peak_rss_mib "$ours" verify --manifest "$work/b.jsonl" -C "$mtree")
    ok=$(judge "$t_vm" "$t_hash" 1.2)
    rss_ok=$(awk -v r="$rss" 'BEGIN { print (r < 64) ? "ok" : "MISSED" }')
    for v in "$ok" "$rss_ok"; do [[ $v == ok ]] || status=1; done
    row b "verify --manifest, $entries entries" "$(fmt_s "$t_vm")" "openssl $(fmt_s "$t_hash")" \
        "$(ratio "$t_vm" "$t_hash")" "<= 1.2x" "$ok"
    row "" "peak RSS (time -v)" "$rss MiB" "" "" "< 64 MiB" "$rss_ok"
    rm -rf "$mtree"

    # Manifests that are refused: one line of 1 GB (sparse: a line of zero bytes after its start)
    # and /dev/zero, each in under a second and 64 MiB.
    printf '{"path":"' >"$work/huge.jsonl"
    truncate -s 1G "$work/huge.jsonl"
    for m in "$work/huge.jsonl" /dev/zero; do
        t0=$EPOCHREALTIME
        set +e
        "$ours" verify --manifest "$m" -C "$tree" >/dev/null 2>"$work/refused.err"
        got=$?
        set -e
        t1=$EPOCHREALTIME
        t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
        rss=$(peak_rss_mib "$ours" verify --manifest "$m" -C "$tree" || true)  # exits 3, as it should
        ok=$(awk -v t="$t" -v r="$rss" -v s="$got" 'BEGIN { print (t < 1 && r < 64 && s == 3) ? "ok" : "MISSED" }')
        [[ $ok == ok ]] || status=1
        what=$([[ $m == /dev/zero ]] && echo /dev/zero || echo "one 1 GB line")
        row "" "  refused: $what, $rss MiB" "$(fmt_s "$t")" "exit $got" "" "< 1 s" "$ok"
    done
    rm -f "$work/huge.jsonl"
fi

# extract --manifest against extract, on a, b and c.
for name in a b c; do
    if ((${#only[@]})) && [[ " ${only[*]} " != *" $name "* ]]; then continue; fi
    case $name in
    a) args=("${args_a[@]}") ;;
    b) args=("${args_b[@]}") ;;
    c) args=("${args_c[@]}") ;;
    esac
    make_backup "$name" "${args[@]}"
    file="$scratch/extract-$tag$name.stg"
    out="$work/out"
    cat "$file" >/dev/null
    prepare="rm -rf '$out' '$work/m.jsonl' && mkdir '$out'"
    { read -r t_manifest; read -r t_plain; } < <(take_turns \
        "$prepare" "'$ours' extract '$file' -C '$out' --quiet --manifest '$work/m.jsonl'" \
        "$prepare" "'$ours' extract '$file' -C '$out' --quiet")
    rm -rf "$out" && mkdir "$out"
    rss=$(peak_rss_mib "$ours" extract "$file" -C "$out" --quiet --manifest "$work/m.jsonl")
    lines=$(wc -l <"$work/m.jsonl")
    rm -rf "$out"
    row "$name" "extract --manifest ($lines lines), RSS $rss MiB" "$(fmt_s "$t_manifest")" \
        "extract $(fmt_s "$t_plain")" "$(ratio "$t_manifest" "$t_plain")" "" ""
    # What the digests alone cost: SHA-256 of the same bytes (the extracted files) by openssl, one
    # core. No manifest taken while copying can beat that, so it is the bound where entries are big.
    tree="$scratch/extract-$tag$name.tree"
    { read -r t_hash; } < <(take_turns ":" "find '$tree' -type f -print0 | xargs -0 openssl dgst -sha256")
    bound=$(awk -v a="$t_plain" -v b="$t_hash" 'BEGIN { print (a > b) ? a : b }')
    ok=$(judge "$t_manifest" "$bound" 1.15)
    [[ $ok == ok ]] || status=1
    row "" "  against the larger of extract and hashing" "" "openssl $(fmt_s "$t_hash")" \
        "$(ratio "$t_manifest" "$bound")" "<= 1.15x" "$ok"
done

echo
echo "ours:    $ours"
echo "target:  $(df --output=fstype "$scratch" | tail -1) file system under $scratch"
echo "load:    $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; best of $runs alternating runs, page cache warm"
echo
printf '%-5s %-44s %10s %-22s %7s  %-8s %s\n' file measure ours peer ratio target ""
printf '%s\n' "${rows[@]}"
exit $status
