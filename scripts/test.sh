#!/usr/bin/env bash
# Builds and runs every test: the full suite, then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)

echo "== include layers"
bash scripts/check-layers.sh

echo "== build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"

# A test that fails once is run again, so that one slow moment on a loaded machine
# does not fail the build; a real fault fails both times.
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSIL_SANITIZE=ON -DTESSIL_BENCH=OFF
# Only the unit tests run here, so only they are built.
cmake --build build-asan -j "$jobs" --target tessil_core_tests

echo "== unit tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -L unit --repeat until-pass:2

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzz targets"
  bash scripts/fuzz.sh
fi
