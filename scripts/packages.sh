# Sourced by the scripts: installs the Debian packages that are missing.
# Safe to run again: packages already present are left alone.

# Packages needed to build the library and the tool.
VOVID_BUILD_PACKAGES="g++ cmake make pkg-config libgsl-dev zlib1g-dev r-mathlib libisal-dev libpng-dev"
# Packages the test suite and its reference peers need.
VOVID_TEST_PACKAGES="googletest libgtest-dev python3 python3-numpy python3-nibabel python3-scipy nifti-bin libniftiio-dev r-base-core tmux valgrind chromium chromium-driver r-cran-metafor doxygen groff-base dpkg-dev file lintian"
# Packages the fuzz targets need (clang with its libFuzzer and sanitizer runtimes).
VOVID_FUZZ_PACKAGES="clang-14 libclang-rt-14-dev"
# Packages the benchmarks need.
VOVID_BENCH_PACKAGES="libbenchmark-dev libnifti2-dev hyperfine time bc python3 python3-numpy python3-nibabel python3-scipy r-cran-metafor isal chromium chromium-driver"

vovid_ensure_packages() {
  local missing=""
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $p"
    fi
  done
  [ -z "$missing" ] && return 0
  echo "Installing:$missing"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  # shellcheck disable=SC2086
  $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
}
