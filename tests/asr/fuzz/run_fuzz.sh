#!/usr/bin/env bash
# run_fuzz.sh <fuzzer> <corpus dir> <seconds> [reference dir with model.bin files for seeds]
# A fixed seed and a fixed number of runs make the run repeatable: the same
# inputs are tried on every machine; <seconds> only bounds a very slow one.
set -euo pipefail
fuzzer=$1 corpus=$2 seconds=$3 refs=${4:-}
mkdir -p "$corpus"
# Seeds: the start of real model files (header and variable table).
if [ -n "$refs" ] && [ -d "$refs" ]; then
    for f in "$refs"/*/model/model.bin; do
        [ -f "$f" ] && head -c 8192 "$f" > "$corpus/seed_$(basename "$(dirname "$(dirname "$f")")")"
    done
fi
exec "$fuzzer" -seed=1 -runs=200000 -max_total_time="$((seconds * 4))" -max_len=8192 -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 "$corpus"
