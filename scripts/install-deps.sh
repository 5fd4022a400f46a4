#!/usr/bin/env bash
# Installs the Debian 12 packages coldiv needs, skipping those present.
#   scripts/install-deps.sh          build and run the programs (the window and coldiv-cli)
#   scripts/install-deps.sh --test   also the tests, the sanitizer build, the fuzzer and the
#                                    Windows cross-build with its tests under Wine
#   scripts/install-deps.sh --bench  also the benchmarks (numpy peer, Google Benchmark)
#   scripts/install-deps.sh --package  also what scripts/package.sh needs (help2man, dpkg-dev,
#                                    pip and setuptools, MinGW-w64 and Wine)
#   scripts/install-deps.sh --r      also R with Rcpp, to build and check the R package (with
#                                    testthat, vegan and ade4 for its tests)
set -euo pipefail

# The R package and its tests.
r_packages=(r-base-dev r-cran-rcpp r-cran-testthat r-cran-vegan r-cran-ade4)

# The Python package is built with the programs: Debian's python3 with its headers, numpy and
# pandas, and pybind11.
packages=(g++ cmake ninja-build pkg-config qt6-base-dev libgl-dev libcli11-dev
          python3-dev python3-numpy python3-pandas pybind11-dev)
case "${1:-}" in
  "") ;;
  --test)
    packages+=(libgtest-dev libgmock-dev xvfb xdotool x11-apps imagemagick xauth
               clang libclang-rt-14-dev util-linux e2fsprogs python3-pytest python3-mpmath python3-scipy
               g++-mingw-w64-x86-64-posix wine64 googletest help2man dpkg-dev
               python3-pip python3-venv python3-setuptools python3-wheel python3-build
               "${r_packages[@]}") ;;
  --package)
    packages+=(help2man dpkg-dev python3-pip python3-venv python3-setuptools python3-wheel python3-build
               g++-mingw-w64-x86-64-posix googletest wine64) ;;
  --r)
    packages+=("${r_packages[@]}") ;;
  --bench)
    packages+=(libbenchmark-dev python3-numpy python3-numba python3-threadpoolctl
               libopenblas0-pthread time "${r_packages[@]}") ;;
  *)
    echo "usage: scripts/install-deps.sh [--test | --bench | --package | --r]" >&2
    exit 2 ;;
esac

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
# Without Recommends: half the packages and a third of the time, and nothing here needs them.
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" > /dev/null
