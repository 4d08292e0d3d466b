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
