#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests, the
# end-to-end tests against a real tracker and real seeders, both again
# under AddressSanitizer+UndefinedBehaviorSanitizer, the threaded unit tests
# and the end-to-end ones under ThreadSanitizer, and a short run of every
# fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-20}
passed=0
failed=0
step() { echo; echo "=== $* ==="; }
record() { if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi; }

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

step "build (g++)"
build build
step "unit and end-to-end tests"
record ctest --test-dir build --output-on-failure -j "$jobs"

step "build with AddressSanitizer and UndefinedBehaviorSanitizer"
build build-asan -DSANITIZE=address,undefined
step "unit and end-to-end tests under ASan/UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  record ctest --test-dir build-asan --output-on-failure -j "$jobs" -L 'unit|e2e'

step "build with ThreadSanitizer"
build build-tsan -DSANITIZE=thread
step "threaded unit tests and end-to-end tests under TSan"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  record ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan

step "fuzz targets (clang, libFuzzer)"
build build-fuzz -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16
run_fuzzer() {
  local bin=$1 name corpus
  name=$(basename "$bin")
  corpus=$(mktemp -d)
  [ -d "tests/fuzz/corpus/$name" ] && cp -r "tests/fuzz/corpus/$name/." "$corpus/"
  echo "--- $name (${fuzz_seconds}s)"
  "$bin" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
    "$corpus" 2>"$corpus.log" || { tail -40 "$corpus.log"; rm -rf "$corpus" "$corpus.log"; return 1; }
  tail -1 "$corpus.log"
  rm -rf "$corpus" "$corpus.log"
}
for bin in build-fuzz/fuzz/*; do
  [ -x "$bin" ] && record run_fuzzer "$bin"
done

echo
echo "test.sh: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
