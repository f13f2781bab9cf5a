#!/usr/bin/env bash
# Runs every fuzz target for a short while from the generated seeds and fails
# on any finding.   usage: fuzz/smoke.sh BUILD_DIR SECONDS
# Each target is one process on one core, so as many run side by side as
# there are cores (FUZZ_JOBS); each one's output is shown when it ends.
set -euo pipefail
build="$1"
seconds="${2:-60}"
jobs="${FUZZ_JOBS:-$(nproc)}"
cd "$build/fuzz"
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT

pids=()
names=()
failed=0
finish_oldest() {
  local pid="${pids[0]}" name="${names[0]}"
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
  local status=0
  wait "$pid" || status=$?
  echo "-- $name, ${seconds}s: exit $status"
  cat "$logs/$name"
  ((status == 0)) || failed=1
}
run() {
  local target="$1"
  shift
  while ((${#pids[@]} >= jobs)); do finish_oldest; done
  "./$target" -max_total_time="$seconds" -print_final_stats=1 "$@" \
    >"$logs/$target" 2>&1 &
  pids+=("$!")
  names+=("$target")
}
run fuzz_header -max_len=1024 corpus/fuzz_header seeds
run fuzz_payload corpus/fuzz_payload
run fuzz_open corpus/fuzz_open seeds
run fuzz_rich_data -max_len=34840 corpus/fuzz_rich_data rich_seeds
run fuzz_rich_encode corpus/fuzz_rich_encode
run fuzz_agent_message -max_len=70000 corpus/fuzz_agent_message
run fuzz_secret_service_args -max_len=4096 corpus/fuzz_secret_service_args
while ((${#pids[@]} > 0)); do finish_oldest; done
exit "$failed"
