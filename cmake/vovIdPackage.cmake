# The Debian package: cpack -G DEB in a build folder configured with
# -DCMAKE_INSTALL_PREFIX=/usr writes vovid_<version>-<revision>_<arch>.deb
# with the library, the header, the CMake package, the pkg-config file, the
# tools and their man pages: one package for users of the tools and developers
# alike. Built from a BUILD_SHARED_LIBS=ON tree it holds libvovId.so.<major>
# and what links it; from a static tree, libvovId.a.
#
# The package follows Debian policy as debhelper would make it, and passes
# lintian (a test checks both):
# - the prefix /usr at configure time makes GNUInstallDirs choose the
#   multiarch library directory (lib/x86_64-linux-gnu); cpack refuses a tree
#   configured for another prefix, whose library would land in /usr/lib;
# - the tools need no run path, as the library lies in a directory the
#   loader searches;
# - cmake/vovIdPackageStage.cmake, run by cpack between the install and the
#   packing, strips the binaries as dh_strip does, compresses the man pages
#   (gzip -9n), adds /usr/share/doc/vovid/copyright and changelog.Debian.gz
#   (from cmake/debian/) and lintian's overrides, and computes the Depends
#   with dpkg-shlibdeps;
# - a shared package carries a shlibs control file and activates the ldconfig
#   trigger instead of calling ldconfig from maintainer scripts (CPack's own
#   shlibs and dependency scan would add those scripts, so both are done here).
# What is left on purpose, each with its reason in cmake/debian/lintian-
# overrides*: one package holds the shared library and the development files,
# and is named vovid rather than after the SONAME (libvovId0); the changelog
# closes no Debian bug; a specified message is spelt "exection". There is no
# symbols file: the exported names are C++ ones, whose mangling differs
# between architectures, so the shlibs file alone says which version a
# program needs. Debian's hardening flags are the builder's choice
# (dpkg-buildflags, see the README).
set(VOVID_PACKAGE_CONTACT "vovId maintainers <vovid@example.org>" CACHE STRING
  "Maintainer named in the Debian package")
set(VOVID_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)

# The Debian revision comes from the newest entry of the package's changelog,
# which must be for this version of the project.
file(STRINGS ${VOVID_DEBIAN_DIR}/changelog VOVID_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT VOVID_CHANGELOG_TOP MATCHES "^vovid \\(([^)]+)-([^-)]+)\\) ")
  message(FATAL_ERROR "${VOVID_DEBIAN_DIR}/changelog does not start with an entry 'vovid (VERSION-REVISION) ...'")
endif()
set(CPACK_VOVID_CHANGELOG_VERSION ${CMAKE_MATCH_1})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
if(NOT CPACK_VOVID_CHANGELOG_VERSION STREQUAL PROJECT_VERSION)
  message(WARNING "The newest entry of ${VOVID_DEBIAN_DIR}/changelog is for version "
    "${CPACK_VOVID_CHANGELOG_VERSION}, not ${PROJECT_VERSION}: add one before building the Debian package")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vovid)
set(CPACK_PACKAGE_VENDOR vovId)
set(CPACK_PACKAGE_CONTACT "${VOVID_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "vovId reads and writes NIfTI-1 images, works on voxel grids, labels and"
  "reports clusters of statistic maps, and estimates meta-analytic models."
  "The package holds the library with its header, CMake package and"
  "pkg-config file, and the command-line tools with their manual pages.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)  # the staging script strips
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Building against the library needs the headers its own header includes
# (and, for a static library, the development files of what it links
# privately); the runtime libraries are added by the staging script.
if(BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgsl-dev, zlib1g-dev")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgsl-dev, zlib1g-dev, r-mathlib, libisal-dev, libpng-dev")
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
if(BUILD_SHARED_LIBS)
  # Programs built against libvovId.so.<major> need this package at this
  # version or later (the export list keeps the ABI within a major version).
  set(VOVID_CONTROL_DIR ${CMAKE_CURRENT_BINARY_DIR}/debian)
  file(WRITE ${VOVID_CONTROL_DIR}/shlibs
    "libvovId ${PROJECT_VERSION_MAJOR} vovid (>= ${PROJECT_VERSION})\n")
  file(WRITE ${VOVID_CONTROL_DIR}/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VOVID_CONTROL_DIR}/shlibs ${VOVID_CONTROL_DIR}/triggers)
endif()
set(CPACK_VOVID_LINTIAN_OVERRIDES ${VOVID_DEBIAN_DIR}/lintian-overrides)
if(BUILD_SHARED_LIBS)
  list(APPEND CPACK_VOVID_LINTIAN_OVERRIDES ${VOVID_DEBIAN_DIR}/lintian-overrides.shared)
endif()

# What the staging script needs to know about this tree. (cpack runs it from
# CMake 3.19 on.)
if(CMAKE_VERSION VERSION_LESS 3.19)
  message(WARNING "cpack -G DEB needs CMake 3.19 or later to build a package that follows Debian policy")
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/vovIdPackageStage.cmake)
set(CPACK_VOVID_DEBIAN_DIR ${VOVID_DEBIAN_DIR})
set(CPACK_VOVID_PROJECT_VERSION ${PROJECT_VERSION})
set(CPACK_VOVID_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_VOVID_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(CPACK_VOVID_MULTIARCH ${CMAKE_LIBRARY_ARCHITECTURE})

include(CPack)
