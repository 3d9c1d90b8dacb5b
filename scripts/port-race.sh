#!/usr/bin/env bash
# The forced port race: the OSC tests and the tests that start the engine as a process, run one
# at a time in a network namespace of their own whose ephemeral port range is tiny, so that a
# port picked free and bound later is soon taken by another bind to port 0. Up to ROUNDS
# rounds; stops at the first failing one and names its tests. Needs root (ip netns).
# Usage: scripts/port-race.sh [rounds, 50] [build dir, build] [tests: all, or osc for the OSC ones]
set -euo pipefail
rounds=${1:-50}
build=$(realpath "${2:-build}")
process_tests=(-L process)
if [ "${3:-all}" = osc ]; then process_tests=(-L process -R '^OscInput\.'); fi
cd "$(dirname "$0")/.."
ns=zinth-port-race-$$
logs=$(mktemp -d "${TMPDIR:-/tmp}/port-race.XXXXXX")
ip netns add "$ns"
trap 'ip netns delete "$ns"' EXIT
ip netns exec "$ns" ip link set lo up
# A TCP bind to port 0 takes the odd ports first and connect() the even ones, so TCP binds race
# for two ports while clients keep two to connect from; UDP binds race for all four.
ip netns exec "$ns" sysctl -q -w net.ipv4.ip_local_port_range="50000 50003"
# No TIME_WAIT: a client's closed connection would hold its port for a minute, and the next
# request to the same server could not connect.
ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_max_tw_buckets=0

# In the namespace, with a private display (abstract X sockets are per namespace).
in_namespace() { ip netns exec "$ns" env -u DISPLAY bash scripts/with-display.sh "$@"; }

for ((run = 1; run <= rounds; run++)); do
  log=$logs/run-$run.log
  start=$SECONDS
  if in_namespace ctest --test-dir "$build" --output-on-failure -R '^(Listener|OscInput)\.' -LE process >"$log" 2>&1 &&
     in_namespace ctest --test-dir "$build" --output-on-failure "${process_tests[@]}" >>"$log" 2>&1; then
    echo "round $run passed in $((SECONDS - start)) s, load $(cut -d' ' -f1-3 /proc/loadavg)"
  else
    echo "round $run FAILED in $((SECONDS - start)) s (log: $log):"
    sed -n '/The following tests FAILED/,$p' "$log"
    exit 1
  fi
done
echo "$rounds of $rounds rounds passed (logs: $logs)"
