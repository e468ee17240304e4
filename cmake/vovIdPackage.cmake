# The Debian package: cpack -G DEB in a build folder writes
# vovid_<version>_<arch>.deb with the library, the header, the CMake package,
# the pkg-config file, the tools and their man pages: one package for users of
# the tools and developers alike. Built from a BUILD_SHARED_LIBS=ON tree it
# holds libvovId.so.<major> and what links it; from a static tree, libvovId.a.
set(VOVID_PACKAGE_CONTACT "vovId maintainers <vovid@example.org>" CACHE STRING
  "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vovid)
set(CPACK_PACKAGE_VENDOR vovId)
set(CPACK_PACKAGE_CONTACT "${VOVID_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "vovId reads and writes NIfTI-1 images, works on voxel grids, labels and reports clusters of statistic maps, and estimates meta-analytic models. The package holds the library with its header, CMake package and pkg-config file, and the command-line tools with their manual pages.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# Runtime libraries come from dpkg-shlibdeps; building against the library
# also needs the headers its own header includes (and, for a static library,
# the development files of what it links privately).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgsl-dev, zlib1g-dev")
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgsl-dev, zlib1g-dev, r-mathlib, libisal-dev, libpng-dev")
endif()

include(CPack)
