#!/usr/bin/env bash
# Runs every fuzz target for a short while from the generated seeds and fails
# on the first finding.   usage: fuzz/smoke.sh BUILD_DIR SECONDS
set -euo pipefail
build="$1"
seconds="${2:-60}"
cd "$build/fuzz"
run() {
  local target="$1"
  shift
  echo "-- $target, ${seconds}s"
  "./$target" -max_total_time="$seconds" -print_final_stats=1 "$@"
}
run fuzz_header -max_len=1024 corpus/fuzz_header seeds
run fuzz_payload corpus/fuzz_payload
run fuzz_open corpus/fuzz_open seeds
run fuzz_rich_data -max_len=34840 corpus/fuzz_rich_data rich_seeds
run fuzz_rich_encode corpus/fuzz_rich_encode
run fuzz_agent_message -max_len=70000 corpus/fuzz_agent_message
run fuzz_secret_service_args -max_len=4096 corpus/fuzz_secret_service_args
