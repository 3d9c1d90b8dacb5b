#!/usr/bin/env bash
# Runs every benchmark program of the build directory.
set -euo pipefail
build="$1"
shopt -s nullglob
for bench in "$build"/bench/bench_*; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench"
done
