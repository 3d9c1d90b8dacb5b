#!/usr/bin/env bash
# The flake hunt: up to RUNS consecutive runs of the whole suite (ctest -j 16) beside 8 CPU hogs,
# stopping at the first failing run and naming its tests. Run it under `nice` to spare the other
# users of a shared machine: the hogs take the script's priority.
# Each line names the time scale in force (ZINTH_TEST_TIME_SCALE), which stretches the tests'
# limits for the load that the hogs and -j 16 add.
# Usage: scripts/flake-hunt.sh [runs, 20] [build dir, build]
set -euo pipefail
runs=${1:-20}
build=$(realpath "${2:-build}")
cd "$(dirname "$0")/.."
logs=$(mktemp -d "${TMPDIR:-/tmp}/flake-hunt.XXXXXX")

hogs=()
trap 'kill "${hogs[@]}" 2>/dev/null || true' EXIT
for _ in 1 2 3 4 5 6 7 8; do
  (while :; do :; done) &
  hogs+=($!)
done

for ((run = 1; run <= runs; run++)); do
  log=$logs/run-$run.log
  start=$SECONDS
  if bash scripts/with-display.sh ctest --test-dir "$build" --output-on-failure -j 16 >"$log" 2>&1; then
    echo "run $run passed in $((SECONDS - start)) s, load $(cut -d' ' -f1-3 /proc/loadavg), scale ${ZINTH_TEST_TIME_SCALE:-default}"
  else
    echo "run $run FAILED in $((SECONDS - start)) s, scale ${ZINTH_TEST_TIME_SCALE:-default} (log: $log):"
    sed -n '/The following tests FAILED/,$p' "$log"
    exit 1
  fi
done
echo "$runs of $runs runs passed (logs: $logs)"
