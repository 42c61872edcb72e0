#!/usr/bin/env bash
# Times the check of a finished download's files, ours (the program itself,
# `torrent-download --continue`, which ends after the check when nothing is
# missing) beside aria2c --check-integrity, on
# one random file with pieces of 1 MiB and of 256 KiB. Median of 3 runs each,
# page cache warm; prints wall time, GB/s, peak resident memory and the CPU
# time used (the machine may be shared: wall time alone can mislead).
#
# usage: bench/check_bench.sh [size MiB = 1024]   (BUILD = build directory)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
size_mib=${1:-1024}
runs=3
program=$build/torrent-download
[[ -x $program ]] || cmake --build "$build" --target torrent-download >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/check-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"
file=$work/data/big.bin
head -c $((size_mib << 20)) /dev/urandom >"$file"

# A tracker on a loopback port where nothing listens: both clients fail to
# announce at once instead of waiting on the network.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
announce=http://127.0.0.1:$port/announce

# One timed run: prints "seconds peak-KiB cpu-seconds"; fails when the command does.
timed() {
  /usr/bin/time -f '%e %M %U %S' -o "$work/time" "$@" >"$work/out" 2>&1 || {
    cat "$work/out" >&2
    return 1
  }
  awk '{ print $1, $2, $3 + $4 }' "$work/time"
}

# The median run of $runs by wall time: "seconds peak-KiB cpu-seconds".
median() {
  local i
  for ((i = 0; i < runs; i++)); do timed "$@"; done | sort -n | sed -n "$(((runs + 1) / 2))p"
}

report() {  # name seconds peak-KiB cpu-seconds
  awk -v n="$1" -v s="$2" -v k="$3" -v c="$4" -v b=$((size_mib << 20)) \
    'BEGIN { printf "  %-7s %7.2f s  %6.2f GB/s  peak RSS %6.1f MiB  CPU %6.2f s\n", n, s, b / s / 1e9, k / 1024, c }'
}

printf '%d MiB file, page cache warm, median of %d runs; load average %s\n' "$size_mib" "$runs" \
  "$(cut -d' ' -f1 /proc/loadavg)"
for exp in 20 18; do
  torrent=$work/t$exp.torrent
  mktorrent -l "$exp" -a "$announce" -o "$torrent" "$file" >/dev/null
  cat "$file" >/dev/null  # warm the page cache
  read -r ours ours_kib ours_cpu < <(median "$program" --continue "$torrent" "$work/data")
  # --hash-check-only ends aria2c once the check is done instead of seeding
  # or announcing; the check itself runs in full.
  read -r theirs theirs_kib theirs_cpu < <(median aria2c --check-integrity=true --hash-check-only=true --seed-time=0 \
    --bt-tracker-connect-timeout=1 --bt-tracker-timeout=1 --bt-stop-timeout=1 --enable-dht=false \
    --enable-peer-exchange=false --bt-enable-lpd=false --file-allocation=none --summary-interval=0 \
    -d "$work/data" "$torrent")
  printf 'pieces of %d KiB:\n' $(((1 << exp) >> 10))
  report ours "$ours" "$ours_kib" "$ours_cpu"
  report aria2c "$theirs" "$theirs_kib" "$theirs_cpu"
  awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "  ours / aria2c: %.2f of the time\n", a / b }'
done
