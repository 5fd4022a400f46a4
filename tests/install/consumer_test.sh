#!/bin/sh
# Installs the library into a temporary prefix and builds and runs a program of someone
# else's against it with find_package(coldiv): the installed headers must be complete and the
# package must name everything the library needs.
#   consumer_test.sh BUILD_DIR SOURCE_DIR CMAKE
set -eu
build=$1
source=$2
cmake=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cmake" --install "$build" --prefix "$work/prefix" --component development > /dev/null
test ! -e "$work/prefix/include/coldiv/analysis/fast" || { echo "engine internals installed"; exit 1; }
"$cmake" -S "$source/tests/install/consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_TYPE=Release > /dev/null
"$cmake" --build "$work/build" > /dev/null
"$work/build/consumer"
