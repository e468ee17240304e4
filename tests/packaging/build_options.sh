#!/usr/bin/env bash
# The test suite is optional and builds by default only at the top level:
#   1. -DBUILD_TESTING=OFF configures without GoogleTest and defines no test;
#   2. a project that embeds vovId with add_subdirectory, its own tests on,
#      gets none of vovId's and needs no GoogleTest;
#   3. on its own, vovId configures its tests by default.
#   build_options.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# GoogleTest is made unfindable: a build that wanted it stops at configure.
no_gtest=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)

test_targets() {  # test_targets BUILD_DIR: the test programs the build defines
  cmake --build "$1" --target help | grep -oE '\btest_[a-z_]+' | sort -u || true
}
test_count() {  # test_count BUILD_DIR: the tests CTest would run
  (cd "$1" && ctest -N | sed -n 's/^Total Tests: //p')
}

cmake -S "$source_dir" -B "$work/off" -DBUILD_TESTING=OFF "${no_gtest[@]}" >"$work/off.log" 2>&1 ||
  { cat "$work/off.log"; echo "BUILD_TESTING=OFF still needs GoogleTest"; exit 1; }
[ -z "$(test_targets "$work/off")" ] || { echo "BUILD_TESTING=OFF still defines test programs"; exit 1; }
[ "$(test_count "$work/off")" = 0 ] || { echo "BUILD_TESTING=OFF still defines tests"; exit 1; }

mkdir "$work/parent"
cat >"$work/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(embedding CXX)
include(CTest)
add_subdirectory("$source_dir" vovId)
add_executable(user user.cpp)
target_link_libraries(user PRIVATE vovId::vovId)
add_test(NAME UserRuns COMMAND user)
CMAKE
printf '#include <vovId.h>\nint main() { return Zv_version()[0] == 0; }\n' >"$work/parent/user.cpp"
cmake -S "$work/parent" -B "$work/embedded" "${no_gtest[@]}" >"$work/embedded.log" 2>&1 ||
  { cat "$work/embedded.log"; echo "an embedding project needs GoogleTest for vovId"; exit 1; }
[ -z "$(test_targets "$work/embedded")" ] || { echo "an embedding project builds vovId's tests"; exit 1; }
[ "$(test_count "$work/embedded")" = 1 ] || { echo "an embedding project gets vovId's tests"; exit 1; }

cmake -S "$source_dir" -B "$work/default" >"$work/default.log" 2>&1 || { cat "$work/default.log"; exit 1; }
[ -n "$(test_targets "$work/default")" ] || { echo "the top-level build has no test programs by default"; exit 1; }
echo "tests are optional, and built by default only at the top level"
