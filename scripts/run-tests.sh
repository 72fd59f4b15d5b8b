#!/usr/bin/env bash
# Runs every test of the sanitizer build, then the ThreadSanitizer run of the
# programs whose code shares state across threads.
set -uo pipefail
test_build=$1 tsan_build=$2 tsan_tests=$3
status=0
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$test_build" && ctest --output-on-failure -j2) || status=1
regex="^($(echo $tsan_tests | tr ' ' '|'))\$"
# The native window runs GTK and WebKit, whose threads the race checker cannot see into.
(cd "$tsan_build" && GTEST_FILTER='-*NativeWindow*' TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -R "$regex") || status=1
exit $status
