#!/usr/bin/env bash
# Builds the libFuzzer targets (scripts/sanitizer-build.sh) and runs each one for a
# short, bounded time over its seed corpus in fuzz/corpus/<target>/. Any crash, leak,
# sanitizer report, time-out or memory blow-up fails the script.
#
# Each target runs for TESSIL_FUZZ_TOTAL_SECONDS (180 by default) shared equally
# among the targets, so that adding a target does not lengthen the stage;
# TESSIL_FUZZ_SECONDS sets the time of each target instead. A target fuzzes on one
# processor, so as many run at once as there are processors.
set -euo pipefail
cd "$(dirname "$0")/.."

total_seconds=${TESSIL_FUZZ_TOTAL_SECONDS:-180}
jobs=${TESSIL_JOBS:-$(nproc)}

bash scripts/sanitizer-build.sh

shopt -s nullglob
targets=(build-asan/fuzz/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets were built" >&2
  exit 1
fi
seconds=${TESSIL_FUZZ_SECONDS:-$(( total_seconds / ${#targets[@]} ))}
if [ "$seconds" -lt 1 ]; then seconds=1; fi

logs=build-asan/fuzz-logs
mkdir -p "$logs"
output_lock="$logs/.output.lock"
: >"$output_lock"

# One target's run; its output is printed whole once it ends, so that the runs
# side by side do not interleave their lines.
fuzz_one() {
  local target=$1 name status=0
  name=$(basename "$target")
  local seeds="fuzz/corpus/$name"
  # New inputs go to a scratch corpus in the build tree; the seeds in the tree stay as they are.
  local work="build-asan/corpus/$name"
  local artifacts="build-asan/artifacts/$name"
  mkdir -p "$work" "$artifacts" "$seeds"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "$seeds" >"$logs/$name.log" 2>&1 || status=$?
  {
    flock 9
    echo "== fuzz $name (${seconds} s): $([ "$status" -eq 0 ] && echo passed || echo "FAILED (status $status)")"
    cat "$logs/$name.log"
  } 9<"$output_lock"
  return "$status"
}

echo "== fuzz runs: ${#targets[@]} targets, ${seconds} s each, up to $jobs at once"
failed=0
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
if [ "$failed" -ne 0 ]; then
  echo "== fuzz: a target failed (its output is above)" >&2
  exit 1
fi
