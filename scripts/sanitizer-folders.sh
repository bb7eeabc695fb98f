# The folders of tests/core whose unit tests run under the sanitizers built with
# g++ (scripts/gcc-sanitizer-build.sh) rather than clang (scripts/sanitizer-build.sh):
# the desktop and update code, whose coroutines g++ 12 has miscompiled before and
# from which the program ships. Each unit test runs under one of the two.
# shellcheck disable=SC2034
gcc_sanitized_folders="desktop;update"
