#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds a consumer
# against it twice: through pkg-config and through find_package(vovId).
set -euo pipefail
build=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
template=$source_dir/data/brain_mask_2mm.nii.gz
expected="902629 0 0 0 0.5000 2"

test -f "$prefix/include/vovId.h"
test -x "$prefix/bin/neighbour_index"

# The consumer is compiled with the flags the library was built with, so that
# a sanitized build links its consumer with the same runtime.
cxxflags=$(sed -n 's/^CMAKE_CXX_FLAGS:[A-Z]*=//p' "$build/CMakeCache.txt")
ldflags=$(sed -n 's/^CMAKE_EXE_LINKER_FLAGS:[A-Z]*=//p' "$build/CMakeCache.txt")

libdir=$(dirname "$(find "$prefix" -name vovId.pc)")
flags=$(PKG_CONFIG_PATH=$libdir pkg-config --cflags --static --libs vovId)
# shellcheck disable=SC2086
g++ -std=c++17 $cxxflags -o "$work/by_pkgconfig" "$source_dir/tests/consumer/main.cpp" $flags $ldflags
got=$("$work/by_pkgconfig" "$template")
[ "$got" = "$expected" ] || { echo "pkg-config consumer printed '$got', expected '$expected'"; exit 1; }

cmake -S "$source_dir/tests/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$work/cmake" >/dev/null
got=$("$work/cmake/consumer" "$template")
[ "$got" = "$expected" ] || { echo "find_package consumer printed '$got', expected '$expected'"; exit 1; }
echo "installed tree links both ways"
