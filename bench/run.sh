#!/usr/bin/env bash
# Benchmark: zeb against cat and against a plain read/write copy, on 1 GiB of typical records
# (with the old output there and without), of CRs only, of bytes zeb leaves alone, and on a
# tiny file; first on /dev/shm, then in FOLDER (default /tmp: a disk on most machines).
# RUNS rounds per 1 GiB case (default 5; the tiny file gets 50 times as many).
# Usage: bash bench/run.sh [FOLDER] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
folder=${1:-/tmp}
runs=${2:-5}
[ -d "$folder" ] || { echo "run.sh: $folder is no folder" >&2; exit 2; }
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZEB_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target zeb zeb_make_records zeb_measure zeb_copy zeb_durable_write >/dev/null
echo "zeb $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 bench/compare.py build-bench /dev/shm "$runs"
if [ "$(stat -f -c %T "$folder")" = tmpfs ] && [ "$(stat -c %d "$folder")" = "$(stat -c %d /dev/shm)" ]; then
  echo "run.sh: $folder is /dev/shm's file system; measured once" >&2
else
  python3 bench/compare.py build-bench "$folder" "$runs"
fi
