#!/usr/bin/env bash
# Builds and runs every test: the full suite, then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer (most built with clang, those of
# the desktop and update code with g++), then each fuzz target briefly (from the
# clang sanitizer build).
# Each stage reports its wall time and the CPU time it used, and a table of them
# closes the run (also when a stage fails), so that a slower build shows where.
# A test runs once: one that fails under load has a fault to find, so it is
# never run again to get a pass.
# Compiles go through ccache when it is installed (the build configures that);
# its cache lies outside the tree, so a later run on this machine reuses it.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
ticks_per_second=$(getconf CLK_TCK)

# CPU time (user + system, in clock ticks) of every child this shell has waited for,
# and of their own waited-for children: the compilers under ninja, the tests under ctest.
children_cpu_ticks() {
  local stat
  read -r stat <"/proc/${1:-$$}/stat"
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo $((${14} + ${15}))
}

stage_names=()
stage_seconds=()
stage_ticks=()
stage_name=""
stage_start_seconds=0
stage_start_ticks=0

stage() {
  stage_end
  stage_name=$1
  stage_start_seconds=$SECONDS
  stage_start_ticks=$(children_cpu_ticks)
  echo "== $stage_name"
}

# Records a stage that ran elsewhere (split out of a stage by its output).
stage_record() {
  stage_names+=("$1")
  stage_seconds+=("$2")
  stage_ticks+=("$3")
  printf '== %s: %s wall, %s CPU\n' "$1" "$(minutes "$2")" "$(minutes $(($3 / ticks_per_second)))"
}

stage_end() {
  [ -n "$stage_name" ] || return 0
  stage_record "$stage_name" $((SECONDS - stage_start_seconds)) $(($(children_cpu_ticks) - stage_start_ticks))
  stage_name=""
}

minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# Hits and misses so far in the compiler cache (all of its users count).
ccache_counts() {
  command -v ccache >/dev/null || return 0
  ccache --print-stats 2>/dev/null | awk '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
    $1 == "cache_miss" { misses += $2 }
    END { print hits + 0, misses + 0 }'
}
ccache_before=$(ccache_counts)

# Free space on the file system of the tree: the builds take several gigabytes,
# and a full disk shows up only as some tool's failed write.
disk_free() { df -Pk . | awk 'NR == 2 { printf "%.1f GB", $4 / 1048576 }'; }
disk_free_before=$(disk_free)

summary() {
  local status=$?
  # A build still running beside the tests ends with the run.
  if [ -n "${gcc_sanitizer_pid:-}" ]; then kill -- "-$gcc_sanitizer_pid" 2>/dev/null || true; fi
  stage_end
  local i total_seconds=0 total_ticks=0
  echo "== stage times ($jobs jobs)"
  printf '   %-32s %9s %9s\n' "stage" "wall" "CPU"
  for i in "${!stage_names[@]}"; do
    printf '   %-32s %9s %9s\n' "${stage_names[$i]}" "$(minutes "${stage_seconds[$i]}")" \
      "$(minutes $((stage_ticks[i] / ticks_per_second)))"
    total_seconds=$((total_seconds + stage_seconds[i]))
    total_ticks=$((total_ticks + stage_ticks[i]))
  done
  printf '   %-32s %9s %9s\n' "total" "$(minutes "$total_seconds")" "$(minutes $((total_ticks / ticks_per_second)))"
  if [ -n "$ccache_before" ]; then
    local before_hits before_misses hits misses
    read -r before_hits before_misses <<<"$ccache_before"
    read -r hits misses <<<"$(ccache_counts)"
    echo "== compiler cache: $((hits - before_hits)) hits, $((misses - before_misses)) misses during this run"
  fi
  echo "== free disk space: $disk_free_before at the start, $(disk_free) at the end"
  [ "$status" -eq 0 ] || echo "== failed (status $status) in the stage above the table"
}
trap summary EXIT

stage "install dependencies"
bash scripts/install-deps.sh

stage "include layers"
bash scripts/check-layers.sh

stage "configure + build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"

# AddressSanitizer and UndefinedBehaviorSanitizer, in two builds that share the
# unit tests between them (scripts/sanitizer-folders.sh). With g++, which the
# program ships from: the desktop and update code, whose coroutines g++ 12 has
# miscompiled before, checked as g++ compiles it. With clang: the build that runs
# the other unit tests also holds the fuzz targets that run after them. Only the
# unit tests run there, so of the tests only they are built.
#
# The suite spends most of its time waiting (on its peers, its timers, the
# browser), so the g++ sanitizer build runs beside it at the lowest CPU and disk
# priority, taking only what the tests leave idle; its output is shown once it
# ends, and its time is counted in the stage that waits for it.
sanitizer_options=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1)
gcc_sanitizer_log=$(mktemp)
# A process group of its own, so that a failed suite can stop it whole.
setsid nice -n 19 ionice -c 3 bash scripts/gcc-sanitizer-build.sh >"$gcc_sanitizer_log" 2>&1 &
gcc_sanitizer_pid=$!

stage "tests + g++ sanitizer build"
tests_status=0
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 || tests_status=$?
if [ "$tests_status" -ne 0 ]; then
  rm -f "$gcc_sanitizer_log"
  exit "$tests_status"
fi

stage "g++ sanitizer configure + build"
gcc_sanitizer_status=0
wait "$gcc_sanitizer_pid" || gcc_sanitizer_status=$?
gcc_sanitizer_pid=""
cat "$gcc_sanitizer_log"
rm -f "$gcc_sanitizer_log"
[ "$gcc_sanitizer_status" -eq 0 ] || exit "$gcc_sanitizer_status"

stage "g++ sanitizer unit tests"
env "${sanitizer_options[@]}" ctest --test-dir build-gcc-asan --output-on-failure -j "$jobs" --timeout 600 -L unit

stage "sanitizer configure + build"
bash scripts/sanitizer-build.sh tessil_core_tests

stage "sanitizer unit tests"
env "${sanitizer_options[@]}" ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -L unit

if [ -x scripts/fuzz.sh ]; then
  stage_end
  # The fuzz script brings its targets up to date (the sanitizer stage built them),
  # then prints a "== fuzz ..." line before it runs them; the first such line
  # splits its time into the build and the runs.
  fuzz_output=$(mktemp -u)
  mkfifo "$fuzz_output"
  bash scripts/fuzz.sh >"$fuzz_output" 2>&1 &
  fuzz_pid=$!
  fuzz_start_seconds=$SECONDS
  fuzz_start_ticks=$(children_cpu_ticks)
  fuzz_build_seconds=""
  echo "== fuzz configure + build"
  while IFS= read -r line; do
    if [ -z "$fuzz_build_seconds" ] && [[ $line == "== fuzz "* ]]; then
      fuzz_build_seconds=$((SECONDS - fuzz_start_seconds))
      fuzz_build_ticks=$(children_cpu_ticks "$fuzz_pid")
    fi
    printf '%s\n' "$line"
  done <"$fuzz_output"
  rm -f "$fuzz_output"
  fuzz_status=0
  wait "$fuzz_pid" || fuzz_status=$?
  fuzz_total_ticks=$(($(children_cpu_ticks) - fuzz_start_ticks))
  if [ -n "$fuzz_build_seconds" ]; then
    stage_record "fuzz configure + build" "$fuzz_build_seconds" "$fuzz_build_ticks"
    stage_record "fuzz runs" $((SECONDS - fuzz_start_seconds - fuzz_build_seconds)) \
      $((fuzz_total_ticks - fuzz_build_ticks))
  else
    stage_record "fuzz targets" $((SECONDS - fuzz_start_seconds)) "$fuzz_total_ticks"
  fi
  exit "$fuzz_status"
fi
