#!/usr/bin/env bash
# Set-up, the formatting check, a build with AddressSanitizer +
# UndefinedBehaviorSanitizer and warnings as errors, and every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/check_format.sh"
build="${VELT_TEST_BUILD:-$root/build-test}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELT_SANITIZE=ON -DVELT_WERROR=ON
cmake --build "$build"
# The leak check of gcc 12's runtime can crash reading the dynamic TLS of a
# thread that a dlopen'ed library created ("Tracer caught signal 11"); not
# intercepting __tls_get_addr keeps it from looking there.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
ctest --output-on-failure --timeout 600 -j"$(nproc)"
