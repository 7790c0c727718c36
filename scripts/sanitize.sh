#!/usr/bin/env bash
# Builds the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs them all,
# then builds the tests labelled `threaded` with ThreadSanitizer and runs those. Any report
# fails the run. To keep this quick enough for every test run: each build has a folder of its
# own, -O1 with line tables only, every library and each folder's tests compiled as one unity
# source (JOLVAN_TESTS_PER_FOLDER), and ctest runs each test executable once.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
configure() {
  cmake -S . -B "build/$1" -G Ninja -DJOLVAN_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DJOLVAN_SANITIZE="$2" -DJOLVAN_WERROR=ON \
    -DJOLVAN_TESTS_PER_FOLDER=ON -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 >/dev/null
}

configure asan address,undefined
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs"

configure tsan thread
cmake --build build/tsan -j "$jobs" --target jolvan_threaded_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -L threaded --output-on-failure --no-tests=error -j "$jobs"
