#!/usr/bin/env bash
# Builds the Debian package of a build tree with cpack, checks that it follows
# Debian policy (lintian, when installed, finds no error or warning; the
# library in the multiarch directory, compressed man pages, copyright and
# changelog, the shared library's shlibs file and ldconfig trigger) and that
# its Depends name the runtime libraries, unpacks it into a temporary root
# with dpkg -x, and builds and runs consumers and the packaged tools against
# that root.
#   package_consumer.sh BUILD_DIR SOURCE_DIR TOOL...
# The package is built from a tree configured with the prefix /usr. For a
# build tree configured otherwise (the default /usr/local), that tree is
# BUILD_DIR/package-tree, configured with BUILD_DIR's options and kept for the
# next run; cpack in BUILD_DIR itself must then refuse.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$2
shift 2
tools=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }

tree=$build
if [ "$(cache CMAKE_INSTALL_PREFIX "$build")" != /usr ]; then
  if cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/refused" >"$work/refused.log" 2>&1; then
    fail "cpack packaged a tree whose prefix is not /usr"
  fi
  grep -q -- "-DCMAKE_INSTALL_PREFIX=/usr" "$work/refused.log" ||
    { cat "$work/refused.log"; fail "cpack refused a tree whose prefix is not /usr without saying why"; }
  tree=$build/package-tree
  options=()
  for variable in CMAKE_BUILD_TYPE BUILD_SHARED_LIBS CMAKE_C_COMPILER CMAKE_CXX_COMPILER CMAKE_C_FLAGS \
      CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS CMAKE_SHARED_LINKER_FLAGS VOVID_PACKAGE_CONTACT; do
    value=$(cache "$variable" "$build")
    # The package is built as a distribution builds one: without the
    # sanitizers of an instrumented test build, whose runtimes no package
    # carries (and which would slow the package's build several times over).
    case $variable in
      *FLAGS) value=$({ tr ' ' '\n' <<<"$value" | grep -v -e '^-fsanitize' -e '^-fno-sanitize' || true; } | paste -sd ' ') ;;
    esac
    options+=("-D$variable=$value")
  done
  { cmake -S "$source_dir" -B "$tree" "${options[@]}" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF &&
    cmake --build "$tree" -j 4; } >"$work/tree.log" 2>&1 || { cat "$work/tree.log"; fail "the package tree did not build"; }
fi

cpack -G DEB --config "$tree/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/package/*.deb)
[ "${#debs[@]}" = 1 ] || fail "cpack wrote ${#debs[@]} packages"
deb=${debs[0]}
version=$(cache CMAKE_PROJECT_VERSION "$tree")
package_version=$(dpkg-deb -f "$deb" Version)
[ "$(dpkg-deb -f "$deb" Package)" = vovid ] || fail "package name is not vovid"
[[ "$package_version" =~ ^$version-[0-9A-Za-z.+~]+$ ]] || fail "package version $package_version is not $version-REVISION"

if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian finds errors or warnings in the package"; }
else
  echo "lintian is not installed: the package is not checked against Debian policy"
fi

root=$work/root
dpkg -x "$deb" "$root"
usr=$root/usr
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$usr/lib/$multiarch
test -f "$usr/include/vovId.h" || fail "no header in the package"
test -f "$libdir/cmake/vovId/vovIdConfig.cmake" || fail "no CMake package in /usr/lib/$multiarch"
test -f "$libdir/pkgconfig/vovId.pc" || fail "no vovId.pc in /usr/lib/$multiarch"
misplaced=$(cd "$usr/lib" && find . -mindepth 1 -maxdepth 1 ! -name "$multiarch")
[ -z "$misplaced" ] || fail "the package puts into /usr/lib, not /usr/lib/$multiarch: $misplaced"
for tool in "${tools[@]}"; do
  test -x "$usr/bin/$tool" || fail "tool $tool is not in the package"
  dynamic=$(readelf -d "$usr/bin/$tool")
  ! grep -qE 'R(UN)?PATH' <<<"$dynamic" || fail "the packaged $tool carries a run path"
done

# Man pages: each tool's page compressed as gzip -9n makes it (no name, no
# time stamp, the flag of the best compression), and none left uncompressed.
for tool in "${tools[@]}"; do
  page=$usr/share/man/man1/$tool.1.gz
  test -f "$page" || fail "no compressed man page $tool.1.gz in the package"
  header=$(od -An -tx1 -N10 "$page" | tr -d ' \n')
  [ "$header" = 1f8b0800000000000203 ] || fail "$tool.1.gz is not compressed by gzip -9n (header $header)"
  gzip -dc "$page" | cmp -s - "$source_dir/man/$tool.1" || fail "$tool.1.gz does not hold man/$tool.1"
done
uncompressed=$(find "$usr/share/man" -type f ! -name '*.gz')
[ -z "$uncompressed" ] || fail "uncompressed man pages in the package: $uncompressed"

# Docs: the copyright file (DEP-5) and the package's changelog, whose newest
# entry is the package's version.
doc=$usr/share/doc/vovid
head -1 "$doc/copyright" 2>/dev/null | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "no DEP-5 copyright file /usr/share/doc/vovid/copyright"
grep -q '^Copyright: .*vovId developers$' "$doc/copyright" || fail "the copyright file names no holder"
# The project's licence: GPL-3 or later, as its LICENSE says and as GSL
# (GPL-3+) and Rmath (GPL-2+), which it links, require.
sed -n '/^Files: \*$/,/^$/p' "$doc/copyright" | grep -qx 'License: GPL-3+' ||
  fail "the copyright file does not give vovId's files the licence GPL-3+"
grep -q 'version 3 of the License' "$source_dir/LICENSE" 2>/dev/null || grep -q '^ *Version 3, 29 June 2007$' "$source_dir/LICENSE" ||
  fail "LICENSE does not hold the GPL version 3"
test -f "$doc/changelog.Debian.gz" || fail "no /usr/share/doc/vovid/changelog.Debian.gz"
top=$(gzip -dc "$doc/changelog.Debian.gz" | head -1)
[[ "$top" == "vovid ($package_version) "* ]] || fail "the changelog's newest entry '$top' is not for $package_version"

# A shared library: named by its SONAME in the shlibs control file, which asks
# for this version or later, and registered through the ldconfig trigger, not
# by maintainer scripts.
dpkg-deb -e "$deb" "$work/control"
if [ -e "$libdir/libvovId.so.0" ]; then
  soname=$(readelf -d "$libdir/libvovId.so.0" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = libvovId.so.0 ] || fail "the packaged library's SONAME is '$soname'"
  [ "$(cat "$work/control/shlibs" 2>/dev/null)" = "libvovId 0 vovid (>= $version)" ] ||
    fail "the shlibs control file does not name libvovId.so.0 of vovid (>= $version)"
  grep -qx 'activate-noawait ldconfig' "$work/control/triggers" 2>/dev/null || fail "the package does not trigger ldconfig"
  ! grep -qs ldconfig "$work/control/postinst" "$work/control/postrm" || fail "a maintainer script calls ldconfig"
else
  test -f "$libdir/libvovId.a" || fail "no library in /usr/lib/$multiarch"
  test ! -e "$work/control/shlibs" || fail "a package without a shared library has a shlibs file"
fi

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
    # The sanitizers' runtimes come only with the instrumented test builds.
    case $needed in lib[alt]san.so* | libubsan.so*) ;; *)
      grep -qw -- "$package" "$doc/copyright" || fail "the copyright file names no licence for $package (for $needed)" ;;
    esac
    checked=$((checked + 1))
  done
done < <(find "$usr" -type f \( -path '*/bin/*' -o -name 'libvovId.so*' \))
[ "$checked" -gt 0 ] || fail "no runtime library was checked"

# Consumers built against the unpacked tree: the small program through
# pkg-config and through find_package, and every example of the README.
cxxflags=$(cache CMAKE_CXX_FLAGS "$tree")
ldflags=$(cache CMAKE_EXE_LINKER_FLAGS "$tree")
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
