#!/bin/sh
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer in its own build
# directory and runs every test there with leak detection on. Usage: test-asan.sh DIR JOBS [CMAKE_FLAGS...]
set -eu

dir=$1
jobs=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$dir"
logs=$(cd "$dir" && pwd)/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"

# Reports also go to files, so that one raised in a child process (the end-to-end tests run
# the executable) fails the run even where a test does not look at the child's status.
# The exit code 99 keeps a report apart from the tool's own status 1.
ASAN_OPTIONS="detect_leaks=1:exitcode=99:strict_string_checks=1:detect_stack_use_after_return=1"
ASAN_OPTIONS="$ASAN_OPTIONS:check_initialization_order=1:log_path=$logs/report"
LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=99:log_path=$logs/report"
export ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

status=0
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBLDPREP_SANITIZE=ON "$@" >/dev/null || status=$?
if [ $status -eq 0 ]; then
    cmake --build "$dir" -j "$jobs" -- --no-print-directory || status=$?
fi
if [ $status -eq 0 ]; then
    (cd "$dir" && ctest --output-on-failure -j "$jobs") || status=$?
fi

if [ -n "$(ls -A "$logs")" ]; then
    cat "$logs"/*
    echo "test-asan: sanitizer reports above (kept in $logs)" >&2
    exit 1
fi
if [ $status -ne 0 ]; then
    echo "test-asan: failed" >&2
    exit $status
fi
echo "test-asan: every test passed, no sanitizer reports"
