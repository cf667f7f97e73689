#!/bin/bash
# What a delivery costs apart from the disk: bench/e2e_bench's 1 KiB cases,
# run once as they are and once with every fsync and fdatasync of the
# benchmark, the node and both services made a no-op (no_sync_preload, a
# module built beside the benchmark). The second run's latency and rate are
# the floor that the processes, their threads and the loopback set; the
# first run's disk figures are the ones to compare both with (the second
# run's own disk figures mean nothing).
#
#   bench/e2e_floor.sh [BUILD_DIR]     (default: build-release)
set -euo pipefail
build="${1:-build-release}"
bin="$build/bin"
for f in "$bin/e2e_bench" "$bin/libno_sync_preload.so"; do
  if [[ ! -e "$f" ]]; then
    echo "e2e_floor: $f is missing; build the bench targets in $build first" >&2
    exit 2
  fi
done
cases='DiskCommit/size:1024|Latency/size:1024|Throughput/size:1024'
echo "== with the disk's flushes"
"$bin/e2e_bench" --benchmark_filter="$cases"
echo "== every flush a no-op"
LD_PRELOAD="$(realpath "$bin/libno_sync_preload.so")" "$bin/e2e_bench" \
  --benchmark_filter='Latency/size:1024|Throughput/size:1024'
