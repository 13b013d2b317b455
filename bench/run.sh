#!/usr/bin/env bash
# Benchmark: generates 1 GiB of typical records in FOLDER (default /dev/shm), then times zeb
# converting it against cat copying it. Usage: bash bench/run.sh [FOLDER] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
folder=${1:-/dev/shm}
runs=${2:-5}
size=$((1 << 30))
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZEB_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
work=$(mktemp -d "$folder/zeb-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
build-bench/bench/zeb_make_records "$work/records.zeb" "$size"
python3 bench/compare.py build-bench/bench/zeb_measure build-bench/zeb "$work/records.zeb" "$work" "$runs"
