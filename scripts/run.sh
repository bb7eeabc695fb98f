#!/usr/bin/env bash
# Builds everything and starts the desktop program (it needs a graphical session).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: Quenda Tessil opens a window and needs a graphical session (DISPLAY or WAYLAND_DISPLAY is not set)." >&2
  echo "run: on a machine without one, start it with: xvfb-run -a build/src/quenda-tessil" >&2
  exit 1
fi
exec build/src/quenda-tessil "$@"
