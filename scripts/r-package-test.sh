#!/usr/bin/env bash
# Builds the R package's source tarball and checks it as CRAN would (R CMD check --as-cran,
# without the network's checks and the PDF manual): any ERROR or WARNING fails. Its tests
# compare with coldiv-cli when COLDIV_CLI names it (default: build-ci/coldiv-cli, built
# when missing).
#   scripts/r-package-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh --r
if [[ -z "${COLDIV_CLI:-}" ]]; then
  if [[ ! -x build-ci/coldiv-cli ]]; then
    cmake --preset ci > /dev/null
    cmake --build --preset ci --target coldiv-cli
  fi
  export COLDIV_CLI=$PWD/build-ci/coldiv-cli
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tarball=$(scripts/build-r-package.sh "$work")
cd "$work"
status=0
_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_CRAN_INCOMING_=false \
  R CMD check --as-cran --no-manual "$tarball" > check.log 2>&1 || status=$?
grep -E "^\* checking .*(NOTE|WARNING|ERROR)$|^Status:" check.log || true
if ((status != 0)) || grep -qE "^Status:.*(ERROR|WARNING)" check.log; then
  cat check.log
  for log in coldiv.Rcheck/00install.out coldiv.Rcheck/tests/testthat.Rout.fail; do
    [[ -f $log ]] && tail -n 40 "$log"
  done
  exit 1
fi
grep -E "\[ FAIL .* \]" coldiv.Rcheck/tests/testthat.Rout

# The package as R built it for the check (R's own compiler flags; its objects stay in the
# check's copy of the source): its AVX2 and AVX-512 kernels' objects must define no code that
# the linker may keep for other callers (see check_kernel_symbols.py).
objects=coldiv.Rcheck/00_pkg_src/coldiv/src
/usr/bin/python3 "$root/tests/analysis/check_kernel_symbols.py" "$objects"/*_avx2.o \
  "$objects"/*_avx512.o
