#!/usr/bin/env bash
# Builds build-asan: clang 14 with AddressSanitizer and UndefinedBehaviorSanitizer,
# the core also instrumented for libFuzzer and optimised (-O1, fuzz/CMakeLists.txt
# says why). One build serves the sanitizer run of the unit tests and the fuzz
# targets, so the core is compiled once for both.
# Builds the fuzz targets and the seed writer, and the targets named as arguments.
# Its unit test program leaves out the folders that the g++ sanitizer build runs.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/sanitizer-folders.sh

jobs=${TESSIL_JOBS:-$(nproc)}

# A build-asan configured with another compiler (g++ made it once) cannot switch
# in place: CMake keeps the compiler a build folder was first configured with.
if [ -f build-asan/CMakeCache.txt ] &&
  ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-14$' build-asan/CMakeCache.txt; then
  rm -rf build-asan
fi
CXX=clang++-14 cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTESSIL_FUZZ=ON -DTESSIL_BENCH=OFF "-DTESSIL_UNIT_TEST_SKIPPED_FOLDERS=$gcc_sanitized_folders"
targets=()
for src in fuzz/*_fuzz.cc; do targets+=(--target "$(basename "$src" .cc)"); done
# The seed writer is built too, so that a change of the peers' encoders that breaks it shows here.
targets+=(--target write_fuzz_seeds)
for extra in "$@"; do targets+=(--target "$extra"); done
cmake --build build-asan -j "$jobs" "${targets[@]}"
