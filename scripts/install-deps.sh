#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libasio-dev libcurl4-openssl-dev libssl-dev libfmt-dev libcli11-dev libgtest-dev zlib1g-dev
  clang-16 libclang-rt-16-dev
  opentracker aria2 mktorrent transmission-cli python3 python3-libtorrent nginx openssl
  procps time
  dpkg-dev lintian groff-base mandoc
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
