#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a given time each, starting from the seed corpus
# in fuzz/corpus/<target> and what earlier runs kept in <build>/corpus/<target>, JOBS targets
# at a time (one per core). Fails when a target crashes, a sanitizer reports or an oracle
# breaks; the input that did it is kept as <build>/failures/<target>-crash-<hash> (or -leak-,
# -timeout-, -oom-).
#   usage: run-fuzz.sh BUILD_DIR [SECONDS_PER_TARGET] [JOBS]
set -uo pipefail
build=$1
seconds=${2:-60}
jobs=${3:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
targets=(json client_message project_file osc_packet multipart origin)

# Leaves the target's exit status in <build>/<target>.status.
fuzz_target() {
  local target=$1
  local corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  "$build/${target}_fuzz" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/failures/$target-" "$corpus" "$root/fuzz/corpus/$target" >"$build/$target.log" 2>&1
  echo $? >"$build/$target.status"
}

mkdir -p "$build/failures"
running=0
for target in "${targets[@]}"; do
  echo "fuzzing $target for ${seconds}s"
  rm -f "$build/$target.status"
  fuzz_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=()
for target in "${targets[@]}"; do
  log="$build/$target.log"
  status=$(cat "$build/$target.status" 2>/dev/null || echo "none")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [ "$status" != 0 ]; then
    failed+=("$target")
    echo "FAILED: $target (status $status); log $log"
    grep -E '^(==[0-9]+==ERROR|broken oracle|SUMMARY|.*runtime error)' "$log" | head -5
    ls "$build/failures/$target-"* 2>/dev/null
  else
    echo "  $target: ${runs:-?} inputs, no finding"
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
