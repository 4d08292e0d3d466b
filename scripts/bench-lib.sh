# Shared by the benchmark scripts (sourced). Needs $root, and $runs and $work for the timing;
# hyperfine and GNU time come from `install-deps.sh bench`.

# bench_configure BUILD [OPTION...]: configures BUILD for a benchmark with the options given. A new
# folder is made in Release without the tests and the fuzzers, which no benchmark needs; a folder
# that exists keeps its build type and its tests, so that a benchmark pointed at a test build
# (--build) leaves that build as it was.
bench_configure() {
    local build=$1
    shift
    local -a fresh=()
    [ -f "$build/CMakeCache.txt" ] || fresh=(-DCMAKE_BUILD_TYPE=Release -DVARNEX_BUILD_TESTS=OFF -DVARNEX_BUILD_FUZZ=OFF)
    cmake -S "$root" -B "$build" -G Ninja "${fresh[@]}" "$@" >/dev/null
}

# best [PREPARE] CMD: the fastest of $runs timed runs of CMD, in seconds, after one warm-up run;
# PREPARE runs untimed before each.
best() {
    local prepare=true
    if (($# == 2)); then prepare="$1"; shift; fi
    hyperfine --style none --warmup 1 --runs "$runs" --prepare "$prepare" -n run \
        --export-csv "$work/hf.csv" "$1" >/dev/null 2>&1
    awk -F, 'NR == 2 { print $(NF - 1) }' "$work/hf.csv"
}

# peak_rss_mib CMD ARGS...: the command's maximum resident set size in MiB.
peak_rss_mib() {
    /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }'
}

# take_turns PREP1 CMD1 [PREP2 CMD2 ...]: runs the commands in turns, one run of each per round,
# for a warm-up round and then $runs rounds, so that a load that drifts during the benchmark
# weighs on all of them alike. PREP runs untimed before each run. Prints the best time of each
# command in seconds, one line each, in the order given. Each run goes through this shell, which
# adds about a millisecond: commands of a few milliseconds are timed with `alternate` below.
take_turns() {
    local -a prep=() cmd=() best=()
    while (($# >= 2)); do prep+=("$1"); cmd+=("$2"); shift 2; done
    local round i t0 t1
    for ((round = 0; round <= runs; round++)); do
        for i in "${!cmd[@]}"; do
            eval "${prep[$i]}" >/dev/null 2>&1
            t0=$EPOCHREALTIME
            eval "${cmd[$i]}" >/dev/null 2>&1
            t1=$EPOCHREALTIME
            ((round == 0)) && continue
            best[i]=$(awk -v a="$t0" -v b="$t1" -v m="${best[$i]:-}" 'BEGIN { t = b - a; print (m == "" || t < m) ? t : m }')
        done
    done
    printf '%s\n' "${best[@]}"
}

# settle PATH...: the files under each path dropped from the page cache and read back, so that
# what is compared lies in the cache the same way: as read from disk, in the large pieces of
# read-ahead. A file just written stays cached in the pieces it was written in, and reading it
# can then cost half as much again.
settle() {
    sync
    python3 - "$@" <<'PY'
import os, sys
for top in sys.argv[1:]:
    paths = [top] if os.path.isfile(top) else (os.path.join(d, f) for d, _, fs in os.walk(top) for f in fs)
    for p in paths:
        fd = os.open(p, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            while os.read(fd, 1 << 20):
                pass
        finally:
            os.close(fd)
PY
}

# alternate ROUNDS CMD_A CMD_B: times two commands in turns, so that a change in the machine's
# load falls on both: ROUNDS rounds of $runs timed runs each (after one warm-up), A first in odd
# rounds and B first in even ones. Prints the median of A's and of B's round medians, in
# seconds. The commands run without a shell (hyperfine -N), their output thrown away; with
# ignore_status=1 a command's exit status is not looked at (`check` of a file with problems).
alternate() {
    local rounds="$1" a="$2" b="$3" i
    : >"$work/alt.a"
    : >"$work/alt.b"
    for ((i = 0; i < rounds; i++)); do
        local first="$a" second="$b" fa=alt.a fb=alt.b
        if ((i % 2)); then first="$b" second="$a" fa=alt.b fb=alt.a; fi
        hyperfine -N --style none --warmup 1 --runs "$runs" ${ignore_status:+-i} --export-csv "$work/hf.csv" \
            "$first" "$second" >/dev/null 2>&1
        awk -F, 'NR == 2 { print $4 }' "$work/hf.csv" >>"$work/$fa"
        awk -F, 'NR == 3 { print $4 }' "$work/hf.csv" >>"$work/$fb"
    done
    echo "$(median <"$work/alt.a") $(median <"$work/alt.b")"
}

# median: the median of the numbers on standard input, one a line.
median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The backups of bench-extract.sh and bench-verify.sh (from varnex-gen) and their extracted trees,
# shared between the two scripts through $scratch. extract_backup_args sets args_a, args_b,
# args_c and tag: with 1, a tenth of the entries and bytes.
extract_backup_args() {
    if (($1)); then
        args_a=(--entries 500 --folders 20 --total 20000000)
        args_b=(--entries 8000 --folders 200 --median 2K)
        args_c=(--entries 8 --folders 0 --each 16M)
        tag=small-
    else
        args_a=(--entries 5000 --folders 200 --total 200000000)
        args_b=(--entries 80000 --folders 2000 --median 2K)
        args_c=(--entries 8 --folders 0 --each 128M)
        tag=""
    fi
}

# make_backup NAME ARGS...: $scratch/extract-$tag$NAME.stg and its plain tree beside it, made
# again when missing, when made with other arguments, or when $regen is 1. Needs $gen and $build.
make_backup() {
    local name="$1" file="$scratch/extract-$tag$1.stg" tree="$scratch/extract-$tag$1.tree" args="${*:2}"
    if ((${regen:-0})) || [[ ! -f $file || "$(cat "$file.args" 2>/dev/null)" != "$args" ]]; then
        rm -f "$file.args"
        rm -rf "$tree"
        "$gen" backup "$file" "${@:2}" >/dev/null
        echo "$args" >"$file.args"
    fi
    if [[ ! -d $tree ]]; then
        mkdir "$tree.new"
        "$build/varnex-cli" extract "$file" -C "$tree.new" --quiet
        mv "$tree.new" "$tree"
    fi
}
