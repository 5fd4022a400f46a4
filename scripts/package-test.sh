#!/usr/bin/env bash
# The Debian package as a user meets it: built, looked into, installed with apt, used from
# outside the tree (the worked example, the Python package, the man page), and removed.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
scripts/package.sh
deb=$(ls dist/coldiv_*_amd64.deb)
# Read whole before grep looks: grep -q stops early, which would cut dpkg-deb's pipe.
info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
grep -q "Package: coldiv" <<< "$info"
for path in usr/bin/coldiv usr/bin/coldiv-cli usr/share/man/man1/coldiv-cli.1.gz \
            usr/lib/python3/dist-packages/coldiv/__init__.py; do
  grep -q " ./$path\$" <<< "$contents" || { echo "missing from $deb: $path" >&2; exit 1; }
done
if grep -q "include/\|\.a\$" <<< "$contents"; then
  echo "$deb holds the library or its headers" >&2
  exit 1
fi

DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "./$deb" > /dev/null
work=$(mktemp -d)
remove() { DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq coldiv > /dev/null 2>&1 || true; rm -rf "$work"; }
trap remove EXIT
printf 'species,meadow,forest,shore\noak,0,12,1\ngrass,20,2,6\nmoss,5,9,3\nfern,1,7,0\n' > "$work/communities.csv"
(
  cd "$work"
  /usr/bin/coldiv-cli communities.csv --row-names --quiet --no-transpose > installed.csv
  grep -q "^meadow,0.488238791407331,0.122059697851833," installed.csv
  [[ $(wc -l < installed.csv) -eq 4 ]]
  /usr/bin/python3 -c "import coldiv, sys; sys.exit(coldiv.__version__ != '$(sed -n 's/^project(coldiv VERSION \([0-9.]*\).*/\1/p' "$OLDPWD/CMakeLists.txt")')"
  /usr/bin/python3 -c "import coldiv, numpy; print(coldiv.analyse(numpy.array([[1.0, 4], [2, 1], [3, 2]]))['Gini'].iloc[0])" | grep -q "^0.222222"
  zcat /usr/share/man/man1/coldiv-cli.1.gz | grep -q "coldiv-cli"
)
DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq coldiv > /dev/null

# pip from the source tree, and the wheel, each in a virtual environment that sees Debian's
# numpy and pandas, with no network; then the Python example of README.md and docs/python.md from outside the tree.
wheel=$(ls dist/coldiv-*.whl)
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install -q --no-build-isolation --no-index .
/usr/bin/python3 -m venv --system-site-packages "$work/wheel-venv"
"$work/wheel-venv/bin/pip" install -q --no-index --no-deps "$wheel"
"$work/wheel-venv/bin/python" -c "import coldiv; assert coldiv.__file__.startswith('$work/wheel-venv/')"
(
  cd "$work"
  "$work/venv/bin/python" -c "
import coldiv, pandas as pd
frame = pd.read_csv('communities.csv', index_col=0)
result = coldiv.analyse(frame)
assert list(result.index) == ['meadow', 'forest', 'shore'], result.index
assert abs(result.loc['meadow', 'Gini'] - 0.615384615384615) < 1e-14
assert coldiv.__file__.startswith('$work/venv/'), coldiv.__file__
"
)

# The Windows zip: its files, the resources a resource reader shows (version 16, manifest 24,
# icon 3 and its group 14), and the README's worked example in a fresh Wine prefix, whose
# C:\temp is made as the README says.
zip=$(ls dist/coldiv-*-win64.zip)
/usr/bin/python3 -m zipfile -e "$zip" "$work/zip"
folder="$work/zip/$(basename "$zip" .zip)"
for file in coldiv.exe coldiv-cli.exe README.txt f3.txt; do
  [[ -f "$folder/$file" ]] || { echo "missing from $zip: $file" >&2; exit 1; }
done
version=$(sed -n 's/^project(coldiv VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
for program in coldiv coldiv-cli; do
  resources=$(x86_64-w64-mingw32-objdump -p "$folder/$program.exe")
  kinds="0x000010 0x000018"
  [[ $program == coldiv ]] && kinds="$kinds 0x000003 0x00000e"
  for kind in $kinds; do
    grep -q "Entry: ID: $kind," <<< "$resources" ||
      { echo "$program.exe lacks resource type $kind" >&2; exit 1; }
  done
  strings -el "$folder/$program.exe" | grep -qx "$version" ||
    { echo "$program.exe does not carry version $version" >&2; exit 1; }
done
export WINEPREFIX="$work/wine" WINEDEBUG=-all
trap '/usr/lib/wine/wineserver -k 2> /dev/null || true; remove' EXIT
/usr/lib/wine/wine64 wineboot --init > /dev/null 2>&1 || true
mkdir -p "$WINEPREFIX/drive_c/temp"
cp "$folder/f3.txt" "$WINEPREFIX/drive_c/temp/"
(cd "$folder" && /usr/lib/wine/wine64 coldiv-cli.exe > /dev/null)
mkdir -p "$work/linux"
cp "$folder/f3.txt" "$work/linux/"
build-package/coldiv-cli --dir "$work/linux"
cmp "$WINEPREFIX/drive_c/temp/results2.txt" "$work/linux/results2.txt" ||
  { echo "the zip's coldiv-cli.exe gives other lines than coldiv-cli" >&2; exit 1; }
/usr/lib/wine/wineserver -k 2> /dev/null || true

if [[ -e /usr/bin/coldiv-cli ]] || /usr/bin/python3 -c "import coldiv" 2> /dev/null; then
  echo "coldiv is still there after its removal" >&2
  exit 1
fi
echo "package test: $deb ($(stat -c %s "$deb") bytes) built, installed, used and removed;" \
     "$wheel ($(stat -c %s "$wheel") bytes) installed by pip and used;" \
     "$zip ($(stat -c %s "$zip") bytes) unpacked and run under Wine"
