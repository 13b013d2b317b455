#!/usr/bin/env bash
# Runs a fuzz target for a bounded time over its regression inputs and a scratch corpus. A
# crash input is left in the build folder; keep it as a regression case by copying it into
# tests/fuzz/regressions/<target>/.
set -euo pipefail
target=$1 regressions=$2 seconds=$3 scratch_root=$4
name=$(basename "$target")
scratch="$scratch_root/$name-corpus"
mkdir -p "$scratch" "$scratch_root/$name-crashes"
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$scratch_root/$name-crashes/" "$scratch" "$regressions"
