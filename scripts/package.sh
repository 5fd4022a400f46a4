#!/usr/bin/env bash
# Builds the packages a user installs without building, into dist/:
#   coldiv_X.Y.Z_amd64.deb   coldiv, coldiv-cli, its man page and the Python package for
#                            Debian's python3 (apt-get install ./dist/coldiv_X.Y.Z_amd64.deb)
#   coldiv-X.Y.Z-cp311-...whl  the Python package alone, for pip (also: pip install
#                            --no-build-isolation . from the source tree)
#   coldiv-X.Y.Z-win64.zip   coldiv.exe and coldiv-cli.exe (stripped), a README and a sample
#                            f3.txt, cross-built with MinGW-w64
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --package
mkdir -p dist
# The programs as installed under /usr, the Python package where Debian's python3 looks.
rm -f dist/coldiv_*.deb dist/coldiv-*.whl dist/coldiv-*-win64.zip
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCOLDIV_BUILD_TESTS=OFF -DCOLDIV_PYTHON_INSTALL_DIR:STRING=lib/python3/dist-packages > /dev/null
cmake --build build-package
(cd build-package && cpack -G DEB > /dev/null)
# The wheel, built by the project's CMake through setuptools, without network.
/usr/bin/python3 -m build --wheel --no-isolation --outdir dist . > /dev/null
# The Windows zip from the cross-build (the one the Windows tests use).
cmake --preset windows > /dev/null
cmake --build --preset windows
(cd build-windows && cpack -G ZIP > /dev/null)
ls -l dist/
