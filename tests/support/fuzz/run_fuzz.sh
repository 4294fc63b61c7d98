#!/usr/bin/env bash
# run_fuzz.sh <fuzzer> <seed folder> <corpus folder> <runs> <max input length>
# Starts from the committed seeds in a fresh corpus and tries a fixed number of
# inputs with a fixed seed, so every machine repeats the same run. A finding
# (crash, sanitizer report, leak, time-out, memory over the limit) fails it.
set -euo pipefail
fuzzer=$1 seeds=$2 corpus=$3 runs=$4 max_len=$5
rm -rf "$corpus"
mkdir -p "$corpus"
cp "$seeds"/* "$corpus"/
cd "$(dirname "$corpus")"
exec "$fuzzer" -seed=1 -runs="$runs" -max_len="$max_len" -timeout=10 -rss_limit_mb=1024 -max_total_time=240 \
    -print_final_stats=1 "$corpus"
