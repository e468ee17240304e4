#!/usr/bin/env bash
# Builds the Debian package of a build tree with cpack, checks its contents
# and its Depends, unpacks it into a temporary root with dpkg -x, and builds
# and runs consumers and the packaged tools against that root.
#   package_consumer.sh BUILD_DIR SOURCE_DIR TOOL...
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$2
shift 2
tools=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/package/*.deb)
[ "${#debs[@]}" = 1 ] || fail "cpack wrote ${#debs[@]} packages"
deb=${debs[0]}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$(dpkg-deb -f "$deb" Package)" = vovid ] || fail "package name is not vovid"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"

root=$work/root
dpkg -x "$deb" "$root"
usr=$root/usr
libdir=$(dirname "$(dirname "$(find "$usr" -name vovId.pc)")")
test -f "$usr/include/vovId.h" || fail "no header in the package"
test -f "$libdir/cmake/vovId/vovIdConfig.cmake" || fail "no CMake package in the package"
[ -e "$libdir/libvovId.so.0" ] || [ -e "$libdir/libvovId.a" ] || fail "no library in the package"
for tool in "${tools[@]}"; do
  test -x "$usr/bin/$tool" || fail "tool $tool is not in the package"
  test -f "$usr/share/man/man1/$tool.1" || fail "man page of $tool is not in the package"
done

# Depends names the package of every runtime library that a packaged program
# or library loads directly (found here through ldconfig and dpkg -S), and the
# development packages the header needs.
depends=$(dpkg-deb -f "$deb" Depends)
for dev in libgsl-dev zlib1g-dev; do
  echo ", $depends," | grep -q ", $dev[ ,]" || fail "Depends lacks $dev: $depends"
done
owner() {  # owner LIBRARY_SONAME: the Debian package that ships it
  local path p
  path=$(ldconfig -p | awk -v n="$1" '$1 == n && /x86-64/ { print $NF; exit }')
  [ -n "$path" ] || return 1
  for p in "$path" "/usr$path" "$(readlink -f "$path")"; do
    dpkg -S "$p" 2>/dev/null | head -1 | cut -d: -f1 && return 0
  done
  return 1
}
checked=0
while IFS= read -r elf; do
  for needed in $(readelf -d "$elf" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
    [ "$needed" = libvovId.so.0 ] && continue
    package=$(owner "$needed") || fail "no Debian package ships $needed, which $elf needs"
    echo ", $depends," | grep -q ", $package[ ,]" || fail "Depends lacks $package (for $needed): $depends"
    checked=$((checked + 1))
  done
done < <(find "$usr" -type f \( -path '*/bin/*' -o -name 'libvovId.so*' \))
[ "$checked" -gt 0 ] || fail "no runtime library was checked"

# Consumers built against the unpacked tree: the small program through
# pkg-config and through find_package, and every example of the README.
cxxflags=$(sed -n 's/^CMAKE_CXX_FLAGS:[A-Z]*=//p' "$build/CMakeCache.txt")
ldflags=$(sed -n 's/^CMAKE_EXE_LINKER_FLAGS:[A-Z]*=//p' "$build/CMakeCache.txt")
export LD_LIBRARY_PATH=$libdir
template=$source_dir/data/brain_mask_2mm.nii.gz
expected="902629 0 0 0 0.5000 2"
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs vovId)
# shellcheck disable=SC2086
g++ -std=c++17 $cxxflags -o "$work/by_pkgconfig" "$source_dir/tests/consumer/main.cpp" $flags $ldflags
got=$("$work/by_pkgconfig" "$template")
[ "$got" = "$expected" ] || fail "pkg-config consumer printed '$got', expected '$expected'"
for example in "$source_dir"/docs/examples/*.cpp; do
  # shellcheck disable=SC2086
  g++ -std=c++17 $cxxflags -o "$work/$(basename "$example" .cpp)" "$example" $flags $ldflags ||
    fail "example $example does not build against the package"
done
"$work/reml" >/dev/null || fail "the REML example failed against the package"

cmake -S "$source_dir/tests/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$usr" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "find_package(vovId) failed against the package"; }
cmake --build "$work/cmake" >/dev/null
got=$("$work/cmake/consumer" "$template")
[ "$got" = "$expected" ] || fail "find_package consumer printed '$got', expected '$expected'"

"$usr/bin/neighbour_index" "$template" "$work/neighbours.bin" 3 >/dev/null
[ "$(stat -c %s "$work/neighbours.bin")" = $((24 * 902629)) ] || fail "the packaged neighbour_index wrote a wrong file"
echo "$(basename "$deb") unpacks into a tree that builds and runs consumers; Depends: $depends"
