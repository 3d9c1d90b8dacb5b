#!/usr/bin/env bash
# How long the engine takes to end after SIGTERM, and whether it leaves a child behind.
#   startup: a starved start-up (the engine at nice 19 beside HOGS busy loops) stopped at a
#            random moment between 0 and MAX_DELAY s after it was started;
#   scan:    a first scan of CLIPS new clips stopped at a random moment between 1 and MAX_DELAY s.
# Each try starts every engine given in turn (base and branch alternate), on a fresh data
# directory, in a session of its own: once it has exited, a process left in that session is a
# child it left behind. Prints one line per try (the engine, the delay, the stage it was in by
# its last log line, its exit status and the seconds from the signal to its exit) and a summary.
# Runs under a display (scripts/with-display.sh). Run it under `nice` on a shared machine.
# With MESA_SHADER_CACHE_DISABLE=true every engine starts as on a new machine, where the CPU
# device compiles each shader for the first time: the start-up whose stop waits longest.
# Usage: scripts/stop-timing.sh startup|scan TRIES ENGINE...
# Environment: HOGS (8), MAX_DELAY (startup 12, scan 20), CLIPS (1000), LIMIT (2, the goal in s),
# CAP (120: an engine still running this long after the signal is killed).
set -euo pipefail
mode=$1 tries=$2
shift 2
engines=("$@")
hogs=${HOGS:-8}
clips=${CLIPS:-1000}
limit=${LIMIT:-2}
cap=${CAP:-120}
if [ "$mode" = startup ]; then max_delay=${MAX_DELAY:-12}; else max_delay=${MAX_DELAY:-20}; fi
work=$(mktemp -d "${TMPDIR:-/tmp}/stop-timing.XXXXXX")
hog_pids=()
cleanup() {
  for pid in "${hog_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

clip=$work/clip.mp4
if [ "$mode" = scan ]; then
  ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 4 -pix_fmt yuv420p "$clip"
fi

# A fresh data directory for one try; in scan mode its media folder holds the clips.
fresh_data() {
  local data=$1
  mkdir -p "$data/Media" "$work/ui"
  if [ "$mode" = scan ]; then
    for ((i = 0; i < clips; i++)); do cp "$clip" "$data/Media/clip-$i.mp4"; done
  fi
}

# Seconds as a decimal with millisecond precision.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

declare -A within total worst
one_try() {
  local engine=$1 try=$2
  local data=$work/data-$try-$RANDOM log=$work/log-$try-$RANDOM
  fresh_data "$data"
  local delay
  if [ "$mode" = startup ]; then
    delay=$(awk -v s="$RANDOM" -v m="$max_delay" 'BEGIN { srand(s); printf "%.2f", rand() * m }')
  else
    delay=$(awk -v s="$RANDOM" -v m="$max_delay" 'BEGIN { srand(s); printf "%.2f", 1 + rand() * (m - 1) }')
  fi
  local nice_level=0
  [ "$mode" = startup ] && nice_level=19
  NO_COLOR=1 ZINTH_DATA_DIR=$data ZINTH_PORT=$((20000 + RANDOM % 20000)) ZINTH_OSC_BIND=127.0.0.1:0 ZINTH_UI_DIR=$work/ui \
    setsid nice -n "$nice_level" "$engine" >"$log" 2>&1 &
  local pid=$!
  sleep "$delay"
  local stage
  stage=$(grep -v '^$' "$log" | tail -n 1 | sed 's/^[^ ]* *[A-Z]* [^ ]*: //' | cut -c1-50)
  local sent=$EPOCHREALTIME
  kill -TERM "$pid" 2>/dev/null || true
  # Ended with SIGKILL when it has not ended within CAP s (its status is then 137).
  while kill -0 "$pid" 2>/dev/null && [ "$(ps -o stat= -p "$pid" | cut -c1)" != Z ] &&
    awk -v a="$sent" -v b="$EPOCHREALTIME" -v c="$cap" 'BEGIN { exit !(b - a < c) }'; do
    sleep 0.01
  done
  kill -KILL "$pid" 2>/dev/null || true
  local status=0
  wait "$pid" || status=$?
  local seconds
  seconds=$(elapsed "$sent" "$EPOCHREALTIME")
  # The session's id is the engine's pid: whatever is still in it was left behind.
  local left
  left=$(ps -e -o sid=,pid=,comm= | awk -v s="$pid" '$1 == s { printf "%s(%s) ", $3, $2 }')
  local scanned=""
  [ "$mode" = scan ] && scanned=" thumbnails=$(find "$data/Media/.thumbnails" -name '*.jpg' | wc -l)"
  printf '%s try=%d delay=%ss stage="%s" exit=%d seconds=%s left="%s"%s\n' \
    "$engine" "$try" "$delay" "$stage" "$status" "$seconds" "$left" "$scanned"
  for p in $(ps -e -o sid=,pid= | awk -v s="$pid" '$1 == s { print $2 }'); do kill -KILL "$p" 2>/dev/null || true; done
  total[$engine]=$((${total[$engine]:-0} + 1))
  if [ "$status" = 0 ] && [ -z "$left" ] && awk -v t="$seconds" -v l="$limit" 'BEGIN { exit !(t <= l) }'; then
    within[$engine]=$((${within[$engine]:-0} + 1))
  fi
  if awk -v t="$seconds" -v w="${worst[$engine]:-0}" 'BEGIN { exit !(t > w) }'; then worst[$engine]=$seconds; fi
  rm -rf "$data" "$log"
}

echo "mode=$mode tries=$tries load: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$mode" = startup ]; then
  for ((h = 0; h < hogs; h++)); do
    (while :; do :; done) &
    hog_pids+=($!)
  done
fi
for ((try = 1; try <= tries; try++)); do
  for engine in "${engines[@]}"; do one_try "$engine" "$try"; done
done
for pid in "${hog_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
hog_pids=()
for engine in "${engines[@]}"; do
  echo "$engine: exit 0 within ${limit} s with no child left: ${within[$engine]:-0} of ${total[$engine]}; slowest ${worst[$engine]} s"
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
