#!/usr/bin/env bash
# Builds the benchmarks in Release mode, runs bench_store with repetitions
# and prints one table: each operation, its vault size, its median time, the
# median of the bare primitives it is built on, measured in the same run,
# and their ratio; then the targets.
#
#   bench/run.sh [BUILD_DIR] [extra bench_store flags...]
#
# BUILD_DIR defaults to build-bench. KESS_BENCH_REPETITIONS (default 9) sets
# the repetitions, which run interleaved in random order, so that an
# operation and its primitives see the same state of the machine. The JSON
# results are kept in BUILD_DIR/bench_store.json.
# The progress of the run goes to stderr, the table to stdout.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
shift $(($# > 0 ? 1 : 0))
repetitions="${KESS_BENCH_REPETITIONS:-9}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESS_BENCH=ON -DKESS_TESTS=OFF >&2
cmake --build "$build" --target bench_store >&2

results="$build/bench_store.json"
"$build/bench/bench_store" \
  --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.3 \
  --benchmark_out="$results" --benchmark_out_format=json \
  "$@" >&2
/usr/bin/python3 "$root/bench/table.py" "$results"
