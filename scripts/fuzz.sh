#!/usr/bin/env bash
# Fuzzes the compound-file reader: builds the libFuzzer target with clang if needed, replays the
# corpus and the kept regression inputs once (they must all pass), then fuzzes. Beside it, the
# manifest reader of verify --manifest (fuzz_manifest): its seeds, manifests that extract
# --manifest wrote (fuzz/manifest-seeds), are replayed, then it is fuzzed for a quarter of SECONDS
# (at least 10 s).
#
#   scripts/fuzz.sh [SECONDS]        fuzz for SECONDS (default 60)
#
# Environment:
#   VARNEX_FUZZ_BUILD      build folder (default: build-fuzz in the repository)
#   VARNEX_CORPUS_DIR      the corpus with real/ and malformed/ (default: tests/corpus)
#   VARNEX_FUZZ_ARTIFACTS  where crashing, leaking and slow inputs are kept (default: fuzz-artifacts
#                          in the build folder)
#   VARNEX_FUZZ_FLAGS      more libFuzzer options for the fuzzing run, e.g. -use_value_profile=1
#   VARNEX_FUZZ_TARGET     open (default): inputs are files; sparse: inputs are a header and
#                          numbered sectors standing for files of up to 32 MiB (fuzz_open_sparse);
#                          manifest: the manifest reader alone, for SECONDS
# The inputs the fuzzer finds interesting are kept in the build folder's fuzz-corpus, so that runs
# in several chunks build on each other. Exits non-zero on any crash, leak or timeout.
set -euo pipefail

seconds=${1:-60}
case $seconds in '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 64 ;; esac

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${VARNEX_FUZZ_BUILD:-$repo/build-fuzz}
corpus=${VARNEX_CORPUS_DIR:-$repo/tests/corpus}
artifacts=${VARNEX_FUZZ_ARTIFACTS:-$build/fuzz-artifacts}
target=${VARNEX_FUZZ_TARGET:-open}
case $target in
    open) found=$build/fuzz-corpus ;;
    sparse) found=$build/fuzz-corpus-sparse ;;
    manifest) found=$build/fuzz-corpus ;;
    *) echo "fuzz.sh: VARNEX_FUZZ_TARGET is open, sparse or manifest" >&2; exit 64 ;;
esac

for tool in clang clang++ cmake ninja; do
    command -v "$tool" > /dev/null || { echo "fuzz.sh: $tool is not installed" >&2; exit 2; }
done
for dir in "$corpus/real" "$corpus/malformed"; do
    [ -d "$dir" ] || { echo "fuzz.sh: no seed folder $dir (set VARNEX_CORPUS_DIR)" >&2; exit 2; }
done

if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -G Ninja -DVARNEX_BUILD_FUZZ=ON \
        -DVARNEX_BUILD_TESTS=OFF -DVARNEX_BUILD_BENCH=OFF
fi
cmake --build "$build" -j2 --target fuzz_open fuzz_open_sparse fuzz_replay fuzz_manifest

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
common=(-timeout=10 -rss_limit_mb=2048 "-artifact_prefix=$artifacts/")

# The manifest reader: its seeds replayed (each must pass), then fuzzed for $1 seconds.
fuzz_manifest() {
    local fuzzer=$build/fuzz/fuzz_manifest found=$build/fuzz-corpus-manifest
    mkdir -p "$artifacts" "$found"
    echo "== replaying $(find "$repo/fuzz/manifest-seeds" -type f | wc -l) manifest seeds"
    if ! find "$repo/fuzz/manifest-seeds" -type f -print0 | sort -z | xargs -0 "$fuzzer" "${common[@]}" \
        > "$build/fuzz-manifest-replay.log" 2>&1; then
        tail -n 40 "$build/fuzz-manifest-replay.log" >&2
        echo "fuzz.sh: a manifest seed failed (log: $build/fuzz-manifest-replay.log)" >&2
        exit 1
    fi
    echo "   all clean"
    echo "== fuzzing fuzz_manifest for $1 s; interesting inputs go to $found"
    set +e
    "$fuzzer" "${common[@]}" -max_len=65536 -max_total_time="$1" -print_final_stats=1 \
        -dict="$repo/fuzz/manifest.dict" ${VARNEX_FUZZ_FLAGS:-} "$found" "$repo/fuzz/manifest-seeds" 2>&1 |
        tee "$build/fuzz-manifest-run.log" | grep --line-buffered -v -E '^#[0-9]+.*(REDUCE|NEW)'
    local status=${PIPESTATUS[0]}
    set -e
    if [ "$status" -ne 0 ]; then
        echo "fuzz.sh: fuzz_manifest stopped with status $status (log: $build/fuzz-manifest-run.log); the input is kept in $artifacts" >&2
        exit 1
    fi
}
if [ "$target" = manifest ]; then
    fuzz_manifest "$seconds"
    echo "fuzz.sh: clean; crashing inputs would be kept in $artifacts"
    exit 0
fi

fuzzer=$build/fuzz/fuzz_open
if [ "$target" = sparse ]; then fuzzer=$build/fuzz/fuzz_open_sparse; fi
replay=$build/fuzz/fuzz_replay

seeds=$(mktemp -d "${TMPDIR:-/tmp}/varnex-fuzz-seeds.XXXXXX")
trap 'rm -rf "$seeds"' EXIT
if [ "$target" = sparse ]; then
    # The kept inputs and the corpus files that fit, put in the sparse form.
    "$replay" --write-sparse "$seeds" "$corpus/real" "$corpus/malformed"
else
    # Flattened, so that a file of real/ and one of real/generated/ with the same name both stay.
    find "$corpus/real" "$corpus/malformed" -type f -print0 |
        while IFS= read -r -d '' f; do
            rel=${f#"$corpus"/}
            cp "$f" "$seeds/${rel//\//__}"
        done
    "$replay" --write "$seeds"
fi
mkdir -p "$artifacts" "$found"

echo "== replaying $(find "$seeds" -type f | wc -l) seeds and kept inputs"
# Every seed whole (no -max_len here), each one a separate run of the harness.
if ! find "$seeds" -type f -print0 | sort -z | xargs -0 "$fuzzer" "${common[@]}" > "$build/fuzz-replay.log" 2>&1; then
    tail -n 40 "$build/fuzz-replay.log" >&2
    echo "fuzz.sh: a seed failed (log: $build/fuzz-replay.log; input kept in $artifacts)" >&2
    exit 1
fi
echo "   all clean"

echo "== fuzzing $(basename "$fuzzer") for $seconds s; interesting inputs go to $found"
set +e
"$fuzzer" "${common[@]}" -max_len=262144 -max_total_time="$seconds" -print_final_stats=1 \
    -dict="$repo/fuzz/cfb.dict" ${VARNEX_FUZZ_FLAGS:-} "$found" "$seeds" 2>&1 | tee "$build/fuzz-run.log" |
    grep --line-buffered -v -E '^#[0-9]+.*(REDUCE|NEW)'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
    echo "fuzz.sh: the fuzzer stopped with status $status (log: $build/fuzz-run.log); the input is kept in $artifacts" >&2
    exit 1
fi
if [ "$target" = open ]; then
    fuzz_manifest $((seconds / 4 > 10 ? seconds / 4 : 10))
fi
echo "fuzz.sh: clean; crashing inputs would be kept in $artifacts"
