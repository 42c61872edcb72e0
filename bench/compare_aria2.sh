#!/usr/bin/env bash
# Speed comparison on one machine: times torrent-download and then aria2c
# downloading the same torrent from the same local tracker and seeders, for a
# 1 GiB file (1 MiB and 256 KiB pieces) and the MNIST-shaped demo set, and
# prints wall time and peak memory of each. Needs build/torrent-download
# (./scripts/demo.sh builds it) and about 4 GiB free in the temporary
# directory. Options go to bench/compare_aria2.py (--help).
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/compare_aria2.py "$@"
