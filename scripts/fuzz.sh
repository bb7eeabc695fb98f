#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a short, bounded time
# over its seed corpus in fuzz/corpus/<target>/. Any crash, leak, sanitizer report,
# time-out or memory blow-up fails the script.
#
# The runs together take about TESSIL_FUZZ_TOTAL_SECONDS (180 by default), shared
# equally among the targets, so that adding a target does not lengthen the stage;
# TESSIL_FUZZ_SECONDS sets the time of each target instead.
set -euo pipefail
cd "$(dirname "$0")/.."

total_seconds=${TESSIL_FUZZ_TOTAL_SECONDS:-180}
jobs=${TESSIL_JOBS:-$(nproc)}

CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSIL_FUZZ=ON -DTESSIL_TESTS=OFF -DTESSIL_BENCH=OFF
# Only the fuzz targets and what they link: the desktop program and the page are not fuzzed.
fuzz_targets=()
for src in fuzz/*_fuzz.cc; do fuzz_targets+=(--target "$(basename "$src" .cc)"); done
# The seed writer is built too, so that a change of the peers' encoders that breaks it shows here.
fuzz_targets+=(--target write_fuzz_seeds)
cmake --build build-fuzz -j "$jobs" "${fuzz_targets[@]}"

shopt -s nullglob
targets=(build-fuzz/fuzz/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets were built" >&2
  exit 1
fi
seconds=${TESSIL_FUZZ_SECONDS:-$(( total_seconds / ${#targets[@]} ))}
if [ "$seconds" -lt 1 ]; then seconds=1; fi

for target in "${targets[@]}"; do
  name=$(basename "$target")
  seeds="fuzz/corpus/$name"
  # New inputs go to a scratch corpus in the build tree; the seeds in the tree stay as they are.
  work="build-fuzz/corpus/$name"
  artifacts="build-fuzz/artifacts/$name"
  mkdir -p "$work" "$artifacts" "$seeds"
  echo "== fuzz $name (${seconds} s)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "$seeds"
done
