#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, checks what it holds (the
# library as the build made it, static or shared with its SONAME and links,
# the header, the tools with their man pages), runs an installed tool, and
# builds a consumer against the tree twice: through pkg-config and through
# find_package(vovId); and builds one beside the NIfTI-1 C library with either
# header first.
#   install_consumer.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
template=$source_dir/data/brain_mask_2mm.nii.gz
expected="902629 0 0 0 0.5000 2"
fail() { echo "$*"; exit 1; }

test -f "$prefix/include/vovId.h" || fail "no header installed"
pc=$(find "$prefix" -name vovId.pc)
libdir=$(dirname "$(dirname "$pc")")
shared=$(sed -n 's/^BUILD_SHARED_LIBS:BOOL=//p' "$build/CMakeCache.txt")
case "$shared" in
  ON | on | 1 | TRUE | true | YES | yes)
    kind=shared
    test -f "$libdir/libvovId.so.0" || fail "no libvovId.so.0 in $libdir"
    [ "$(readlink "$libdir/libvovId.so")" = libvovId.so.0 ] || fail "libvovId.so does not link to libvovId.so.0"
    readlink "$libdir/libvovId.so.0" | grep -qE '^libvovId\.so\.0\.[0-9]+\.[0-9]+$' ||
      fail "libvovId.so.0 does not link to the fully versioned library"
    readelf -d "$libdir/libvovId.so.0" | grep -q 'Library soname: \[libvovId.so.0\]' || fail "SONAME is not libvovId.so.0"
    test ! -e "$libdir/libvovId.a" || fail "a shared build installed libvovId.a too"
    ;;
  *)
    kind=static
    test -f "$libdir/libvovId.a" || fail "no libvovId.a in $libdir"
    test ! -e "$libdir/libvovId.so" || fail "a static build installed libvovId.so"
    ;;
esac

# Every installed tool has its man page, and runs from the installed tree
# (a shared build's tools find the library beside them, not in the build).
tools=$(ls "$prefix/bin")
[ -n "$tools" ] || fail "no tool installed"
for tool in $tools; do
  test -f "$prefix/share/man/man1/$tool.1" || fail "tool $tool has no installed man page"
done
if [ "$kind" = shared ]; then
  loaded=$(ldd "$prefix/bin/neighbour_index" | awk '$1 == "libvovId.so.0" { print $3 }')
  [ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/libvovId.so.0")" ] ||
    fail "the installed neighbour_index loads '$loaded', not the installed library"
fi
"$prefix/bin/neighbour_index" "$template" "$work/neighbours.bin" 6 >/dev/null
[ "$(stat -c %s "$work/neighbours.bin")" = $((24 * 902629)) ] || fail "the installed neighbour_index wrote a wrong file"

# The consumer is compiled with the flags the library was built with, so that
# a sanitized build links its consumer with the same runtime.
cxxflags=$(sed -n 's/^CMAKE_CXX_FLAGS:[A-Z]*=//p' "$build/CMakeCache.txt")
ldflags=$(sed -n 's/^CMAKE_EXE_LINKER_FLAGS:[A-Z]*=//p' "$build/CMakeCache.txt")

# links_as_built PROGRAM: the consumer uses the library the way it was built.
links_as_built() {
  if readelf -d "$1" | grep -q 'Shared library: \[libvovId.so.0\]'; then
    [ "$kind" = shared ] || fail "$1 needs libvovId.so.0 from a static build"
  else
    [ "$kind" = static ] || fail "$1 does not load libvovId.so.0"
  fi
}

flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs vovId)
# shellcheck disable=SC2086
g++ -std=c++17 $cxxflags -o "$work/by_pkgconfig" "$source_dir/tests/consumer/main.cpp" $flags $ldflags
links_as_built "$work/by_pkgconfig"
got=$(LD_LIBRARY_PATH=$libdir "$work/by_pkgconfig" "$template")
[ "$got" = "$expected" ] || fail "pkg-config consumer printed '$got', expected '$expected'"

# Beside the NIfTI-1 C library, with either header first: both name one record.
if [ -f /usr/include/nifti/nifti1_io.h ]; then
  for order in nifti_first vovid_first; do
    define=""
    [ "$order" = vovid_first ] && define=-DVOVID_FIRST
    # shellcheck disable=SC2086
    g++ -std=c++17 -Wall -Wextra -Werror $cxxflags $define -I/usr/include/nifti -o "$work/$order" \
      "$source_dir/tests/consumer/with_nifti_c_library.cpp" $flags -lniftiio -lznz $ldflags ||
      fail "a consumer with the NIfTI-1 C library ($order) does not build"
    got=$(LD_LIBRARY_PATH=$libdir "$work/$order" "$template")
    [ "$got" = "0 91 109 91 902629" ] || fail "the consumer with the NIfTI-1 C library ($order) printed '$got'"
  done
else
  fail "nifti1_io.h is missing: install the Debian package libniftiio-dev"
fi

cmake -S "$source_dir/tests/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$work/cmake" >/dev/null
links_as_built "$work/cmake/consumer"
got=$("$work/cmake/consumer" "$template")
[ "$got" = "$expected" ] || fail "find_package consumer printed '$got', expected '$expected'"
echo "installed $kind tree links both ways"
