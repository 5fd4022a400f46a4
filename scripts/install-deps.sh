#!/usr/bin/env bash
# Installs the Debian 12 packages coldiv needs to build, test and run, skipping those present.
#   scripts/install-deps.sh          build, tests, the window and the fuzzer
#   scripts/install-deps.sh --bench  also what the benchmarks need (numpy peer, Google Benchmark)
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev
          qt6-base-dev libgl-dev xvfb xdotool x11-apps imagemagick xauth
          clang libclang-rt-14-dev util-linux)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(libbenchmark-dev python3-numpy python3-threadpoolctl libopenblas0-pthread time)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
