#!/usr/bin/env bash
# Runs a command with an X display: the current one when DISPLAY is set, else a private Xvfb.
# -noreset: without it the server resets whenever its last client leaves and refuses the
# programs that connect meanwhile.
set -euo pipefail
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" "$@"
