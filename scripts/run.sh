#!/usr/bin/env bash
# Builds everything and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
if [ -x build/src/quenda-tessil ]; then
  exec build/src/quenda-tessil "$@"
fi
echo "run: the core library, tests and benchmarks are built in build/; the desktop program is not part of this tree yet, so there is nothing to start."
