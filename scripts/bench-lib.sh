# Shared by the benchmark scripts (sourced). Needs $runs and $work; hyperfine and GNU time come
# from `install-deps.sh bench`.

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

# alternate ROUNDS CMD_A CMD_B: times two commands in turns, so that a change in the machine's
# load falls on both: ROUNDS rounds of $runs timed runs each (after one warm-up), A first in odd
# rounds and B first in even ones. Prints the median of A's and of B's round medians, in
# seconds. The commands run without a shell (hyperfine -N), their output thrown away.
alternate() {
    local rounds="$1" a="$2" b="$3" i
    : >"$work/alt.a"
    : >"$work/alt.b"
    for ((i = 0; i < rounds; i++)); do
        local first="$a" second="$b" fa=alt.a fb=alt.b
        if ((i % 2)); then first="$b" second="$a" fa=alt.b fb=alt.a; fi
        hyperfine -N --style none --warmup 1 --runs "$runs" --export-csv "$work/hf.csv" "$first" "$second" \
            >/dev/null 2>&1
        awk -F, 'NR == 2 { print $4 }' "$work/hf.csv" >>"$work/$fa"
        awk -F, 'NR == 3 { print $4 }' "$work/hf.csv" >>"$work/$fb"
    done
    echo "$(median <"$work/alt.a") $(median <"$work/alt.b")"
}

# median: the median of the numbers on standard input, one a line.
median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
