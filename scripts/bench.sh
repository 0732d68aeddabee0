#!/usr/bin/env bash
# Measures the CPU build: the blur against OpenCV and the reference (a table of ratios),
# its scaling from one worker to all, the kernel's device-memory traffic, the CUDA build's
# registers and occupancy, and the JNI boundary's share of a call from Java.
# "scripts/bench.sh --quick" measures 1920x1080 at radii 5, 30 and 100 only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh bench
cmake --preset release >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
resources=build/cuda/kernel_resources.txt
# Medians of five runs, the cases interleaved, so that a slow moment of a shared machine
# falls on all of them alike.
bench=(build/bench/blur_benchmark --benchmark_counters_tabular=true --benchmark_repetitions=5
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true)
[ -f "$resources" ] && bench+=(--resources="$resources")

"${bench[@]}" "$@"

echo
echo "Scaling, 1920x1080, radius 30, whole image:"
for workers in 1 "$(nproc)"; do
  CPUDEVICE_WORKERS=$workers build/bench/blur_benchmark --quick \
    --benchmark_filter='(quarvel|opencv)/1920x1080/r30/whole' 2>/dev/null |
    awk -v w="$workers" '$1 == "1920x1080" && $2 == "whole" && $3 == 30 {
      printf "  %3d workers: quarvel %7.1f MP/s, OpenCV %7.1f MP/s\n", w, $4, $9 }'
done

echo
java -Djava.library.path=build/cpu -cp build/quarvel-nonative.jar:build/bench/quarvel-bench.jar tesmoor.quarvel.bench.JniShare

echo
java -Djava.library.path=build/cpu -cp build/quarvel-nonative.jar:build/bench/quarvel-bench.jar tesmoor.quarvel.bench.Churn 32 5
java -Djava.library.path=build/cpu -cp build/quarvel-nonative.jar:build/bench/quarvel-bench.jar tesmoor.quarvel.bench.GcWait
java -Djava.library.path=build/cpu -cp build/quarvel-nonative.jar:build/bench/quarvel-bench.jar tesmoor.quarvel.bench.SessionCost
java -Djava.library.path=build/cpu -cp build/quarvel-nonative.jar:build/bench/quarvel-bench.jar tesmoor.quarvel.bench.ImagePaths
java -Djava.library.path=build/cpu -cp build/quarvel-nonative.jar:build/bench/quarvel-bench.jar tesmoor.quarvel.bench.SmallBlurs
