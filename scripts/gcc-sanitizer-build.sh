#!/usr/bin/env bash
# Builds build-gcc-asan: g++ 12, the compiler the program ships from, with
# AddressSanitizer and UndefinedBehaviorSanitizer, and a unit test program of the
# desktop and update folders only (scripts/sanitizer-folders.sh); the clang
# sanitizer build (scripts/sanitizer-build.sh) holds the other folders' tests.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/sanitizer-folders.sh

jobs=${TESSIL_JOBS:-$(nproc)}

# CMake keeps the compiler a build folder was first configured with.
if [ -f build-gcc-asan/CMakeCache.txt ] &&
  ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*/g++\(-12\)\?$' build-gcc-asan/CMakeCache.txt; then
  rm -rf build-gcc-asan
fi
# Every check of AddressSanitizer, and of UndefinedBehaviorSanitizer all but the
# null-pointer and alignment checks: they double the size of the code g++ emits
# and so a quarter of this build's time, a null dereference still ends the test
# with AddressSanitizer's report, and the clang build runs both on the rest.
CXX=g++ cmake -S . -B build-gcc-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSIL_SANITIZE=ON -DTESSIL_BENCH=OFF \
  "-DTESSIL_UNIT_TEST_FOLDERS=$gcc_sanitized_folders" "-DTESSIL_SANITIZE_SKIP=alignment;null"
cmake --build build-gcc-asan -j "$jobs" --target tessil_core_tests
