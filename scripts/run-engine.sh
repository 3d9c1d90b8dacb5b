#!/usr/bin/env bash
# Starts the engine; without a display it runs under Xvfb.
set -euo pipefail
engine="$1"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display found; running the engine under Xvfb"
fi
exec bash "$(dirname "$0")/with-display.sh" "$engine"
