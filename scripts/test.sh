#!/usr/bin/env bash
# The test command. Installs what is missing, builds once, and runs the unit
# tests, the end-to-end tests against a real tracker and real seeders, and
# the Debian package check (from the same build): minutes, for a contributor
# who changed a line.
#
#   ./scripts/test.sh          the test command
#   ./scripts/test.sh --all    what CI runs (.ci/run): the same, then the unit
#                              and end-to-end tests again under
#                              AddressSanitizer+UndefinedBehaviorSanitizer,
#                              the threaded ones under ThreadSanitizer, and a
#                              short run of every fuzz target
#
# Each step prints its time; the last line counts passes and failures and
# gives the total time.
set -euo pipefail
cd "$(dirname "$0")/.."

all=0
case "${1:-}" in
  "") ;;
  --all) all=1 ;;
  *) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac

started=$SECONDS
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-20}
passed=0
failed=0
summary=()

# step NAME COMMAND...: runs one step, prints its time, counts it.
step() {
  local name=$1 began=$SECONDS rc=0 took verdict
  shift
  echo
  echo "=== $name ==="
  "$@" || rc=$?
  took=$((SECONDS - began))
  if [ "$rc" -eq 0 ]; then
    passed=$((passed + 1)); verdict=passed
  else
    failed=$((failed + 1)); verdict=FAILED
  fi
  echo "--- $name: $verdict in ${took}s"
  summary+=("$(printf '%-58s %-6s %5ss' "$name" "$verdict" "$took")")
}

build() {  # build DIR [cmake args...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" -j "$jobs"
}

step "install what is missing" ./scripts/install-deps.sh

# One build serves the tests and the package: Debian's own flags, -O2 -g
# (stripped in the package) and the hardening.
step "build (g++, hardened)" build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARDENING=ON
step "unit and end-to-end tests" ctest --test-dir build --output-on-failure -j "$jobs"

package_files="./usr/bin/torrent-download
./usr/share/bash-completion/completions/torrent-download
./usr/share/doc/torrent-download/README.md.gz
./usr/share/doc/torrent-download/changelog.gz
./usr/share/doc/torrent-download/copyright
./usr/share/man/man1/torrent-download.1.gz"
package_check_in() {  # package_check_in SCRATCH
  local scratch=$1 deb out dev page
  rm -f build/torrent-download_*.deb
  out=$(cd build && cpack -G DEB 2>&1) || { echo "$out"; return 1; }
  deb=$(echo build/torrent-download_*.deb)
  echo "--- $deb"
  dpkg-deb -c "$deb"
  echo "Depends: $(dpkg-deb -f "$deb" Depends)"
  # The program, its manual page, its completion and its documents; no test,
  # bench or fuzz target.
  out=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
  [ "$out" = "$package_files" ] || { echo "the package should hold exactly:"; echo "$package_files"; return 1; }

  # Errors fail the step; warnings and notes are shown. The root notice is
  # about how CI runs lintian, not about the package.
  echo "--- lintian"
  lintian --display-info --fail-on error "$deb" 2> >(grep -v 'running with root privileges' >&2) || return 1

  # The manual page as packaged: no warning from groff (as man renders it
  # on either kind of terminal) nor from mandoc.
  echo "--- manual page lint"
  dpkg -x "$deb" "$scratch/root" || return 1
  page=$scratch/root/usr/share/man/man1/torrent-download.1.gz
  for dev in utf8 ascii; do
    out=$(zcat "$page" | groff -ww -z -man -T"$dev" 2>&1)
    [ -z "$out" ] || { echo "groff -T$dev: $out"; return 1; }
  done
  zcat "$page" | mandoc -T lint -W warning || return 1

  # The installed program downloads the MNIST-shaped set, byte for byte.
  echo "--- the installed usr/bin/torrent-download on the MNIST-shaped swarm"
  /usr/bin/python3 tests/e2e/demo.py --downloader "$scratch/root/usr/bin/torrent-download" \
    >"$scratch/demo.log" 2>&1 || { tail -40 "$scratch/demo.log"; return 1; }
  grep -E '^\[demo\] (all|download wall)' "$scratch/demo.log"
}
package_check() {
  local scratch rc=0
  scratch=$(mktemp -d)
  package_check_in "$scratch" || rc=1
  rm -rf "$scratch"
  return "$rc"
}
step "Debian package: lintian, manual page, the installed program" package_check

if [ "$all" -eq 1 ]; then
  step "build with AddressSanitizer and UndefinedBehaviorSanitizer" build build-asan -DSANITIZE=address,undefined
  step "unit and end-to-end tests under ASan/UBSan" \
    env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -L 'unit|e2e'

  step "build with ThreadSanitizer" build build-tsan -DSANITIZE=thread
  step "threaded unit tests and end-to-end tests under TSan" \
    env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan

  # clang also checks every library's lock annotations here (-Wthread-safety).
  step "build the fuzz targets (clang, libFuzzer)" build build-fuzz -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16
  run_fuzzer() {
    local bin=$1 name corpus
    name=$(basename "$bin")
    corpus=$(mktemp -d)
    [ -d "tests/fuzz/corpus/$name" ] && cp -r "tests/fuzz/corpus/$name/." "$corpus/"
    "$bin" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
      "$corpus" 2>"$corpus.log" || { tail -40 "$corpus.log"; rm -rf "$corpus" "$corpus.log"; return 1; }
    tail -1 "$corpus.log"
    rm -rf "$corpus" "$corpus.log"
  }
  for bin in build-fuzz/fuzz/*; do
    [ -x "$bin" ] && step "fuzz $(basename "$bin") (${fuzz_seconds}s)" run_fuzzer "$bin"
  done
fi

echo
echo "=== summary ==="
printf '%s\n' "${summary[@]}"
echo "test.sh: $passed passed, $failed failed in $((SECONDS - started))s"
[ "$failed" -eq 0 ]
