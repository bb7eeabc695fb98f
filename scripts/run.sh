#!/usr/bin/env bash
# Builds everything and starts the desktop program (it needs a graphical session).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # A machine without a graphical session still runs the program, on a virtual display.
  echo "run: no graphical session (DISPLAY and WAYLAND_DISPLAY are unset); starting Quenda Tessil on a virtual display with xvfb-run." >&2
  exec xvfb-run -a build/src/quenda-tessil "$@"
fi
exec build/src/quenda-tessil "$@"
