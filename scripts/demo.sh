#!/usr/bin/env bash
# The whole thing on one machine: installs what is missing, builds, then makes
# a sample data set shaped like the MNIST files with its mnist.torrent, starts
# a tracker and three seeders on 127.0.0.1, runs torrent-download against them,
# checks the downloaded files byte for byte and prints the wall time of the
# download. Everything it starts is stopped again. Pass --keep to keep the
# work directory (data, torrent, logs, downloaded files).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build
exec /usr/bin/python3 tests/e2e/demo.py --downloader build/torrent-download "$@"
