#!/usr/bin/env bash
# Builds and runs every test: the unit, conformance, command-line and viewer tests (the viewer's
# under Qt's offscreen platform, so no display is needed) in a Release build with GCC, as a
# packager builds; all of them once more built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, leak checks included; then the fuzz seeds are replayed and the
# reader is fuzzed for a bounded time. Both builds treat warnings as errors (VARNEX_WERROR).
#
#   scripts/test.sh                    (VARNEX_FUZZ_SECONDS=60 by default; 0 skips fuzzing)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
fuzz_seconds=${VARNEX_FUZZ_SECONDS:-60}

"$repo/scripts/install-deps.sh" test

# The compiler is given on the command line, not through CC/CXX, so that a build folder made
# earlier with another one is made anew rather than kept.
echo "== build and test (Release, GCC)"
cmake -S "$repo" -B "$repo/build" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
    -DVARNEX_WERROR=ON > /dev/null
cmake --build "$repo/build" -j"$jobs"
log=$(mktemp "${TMPDIR:-/tmp}/varnex-test.XXXXXX")
trap 'rm -f "$log"' EXIT
ctest --test-dir "$repo/build" -j"$jobs" --output-on-failure | tee "$log"

echo "== the tests again under AddressSanitizer and UndefinedBehaviorSanitizer (clang)"
cmake -S "$repo" -B "$repo/build-san" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVARNEX_SANITIZE=ON \
    -DVARNEX_BUILD_BENCH=OFF -DVARNEX_WERROR=ON > /dev/null
cmake --build "$repo/build-san" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$repo/build-san" -j"$jobs" --output-on-failure | tee -a "$log"

if [ "$fuzz_seconds" -gt 0 ]; then
    echo "== fuzz: replay the seeds, then fuzz for $fuzz_seconds s"
    "$repo/scripts/fuzz.sh" "$fuzz_seconds"
fi

# One closing line for the whole run: every ctest test of both builds, and the fuzz run as one.
passed=$(awk '/tests passed, 0 tests failed out of/ { n += $NF } END { print n + 0 }' "$log")
[ "$fuzz_seconds" -gt 0 ] && passed=$((passed + 1))
echo "tests: $passed passed, 0 failed"
