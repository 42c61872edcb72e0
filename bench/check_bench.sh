#!/usr/bin/env bash
# Times the check of a finished download's files, ours (storage_bench check,
# which runs Manager::InitializeFromDisk) beside aria2c --check-integrity, on
# one random file with pieces of 1 MiB and of 256 KiB. Median of 3 runs each,
# page cache warm; prints wall time, GB/s and peak resident memory.
#
# usage: bench/check_bench.sh [size MiB = 1024]   (BUILD = build directory)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
size_mib=${1:-1024}
runs=3
bench=$build/bench/storage_bench
[[ -x $bench ]] || cmake --build "$build" --target storage_bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/check-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"
file=$work/data/big.bin
head -c $((size_mib << 20)) /dev/urandom >"$file"

# A tracker on a loopback port where nothing listens: both clients fail to
# announce at once instead of waiting on the network.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
announce=http://127.0.0.1:$port/announce

# One timed run: prints "seconds peak-KiB"; fails when the command does.
timed() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out" 2>&1 || {
    cat "$work/out" >&2
    return 1
  }
  cat "$work/time"
}

# The median run of $runs by wall time: "seconds peak-KiB".
median() {
  local i
  for ((i = 0; i < runs; i++)); do timed "$@"; done | sort -n | sed -n "$(((runs + 1) / 2))p"
}

report() {  # name seconds peak-KiB
  awk -v n="$1" -v s="$2" -v k="$3" -v b=$((size_mib << 20)) \
    'BEGIN { printf "  %-7s %7.2f s  %6.2f GB/s  peak RSS %6.1f MiB\n", n, s, b / s / 1e9, k / 1024 }'
}

printf '%d MiB file, page cache warm, median of %d runs\n' "$size_mib" "$runs"
for exp in 20 18; do
  torrent=$work/t$exp.torrent
  mktorrent -l "$exp" -a "$announce" -o "$torrent" "$file" >/dev/null
  cat "$file" >/dev/null  # warm the page cache
  read -r ours ours_kib < <(median "$bench" check "$torrent" "$work/data")
  # --hash-check-only ends aria2c once the check is done instead of seeding
  # or announcing; the check itself runs in full.
  read -r theirs theirs_kib < <(median aria2c --check-integrity=true --hash-check-only=true --seed-time=0 \
    --bt-tracker-connect-timeout=1 --bt-tracker-timeout=1 --bt-stop-timeout=1 --enable-dht=false \
    --enable-peer-exchange=false --bt-enable-lpd=false --file-allocation=none --summary-interval=0 \
    -d "$work/data" "$torrent")
  printf 'pieces of %d KiB:\n' $(((1 << exp) >> 10))
  report ours "$ours" "$ours_kib"
  report aria2c "$theirs" "$theirs_kib"
  awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "  ours / aria2c: %.2f of the time\n", a / b }'
done
