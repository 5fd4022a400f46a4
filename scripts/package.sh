#!/usr/bin/env bash
# Builds the packages a user installs without building, into dist/:
#   coldiv_X.Y.Z_amd64.deb   coldiv, coldiv-cli, its man page and the Python package for
#                            Debian's python3 (apt-get install ./dist/coldiv_X.Y.Z_amd64.deb)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --package
mkdir -p dist
# The programs as installed under /usr, the Python package where Debian's python3 looks.
rm -f dist/coldiv_*.deb
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCOLDIV_BUILD_TESTS=OFF -DCOLDIV_PYTHON_INSTALL_DIR:STRING=lib/python3/dist-packages > /dev/null
cmake --build build-package
(cd build-package && cpack -G DEB > /dev/null)
ls -l dist/
