# Run by cpack -G DEB (CPACK_PRE_BUILD_SCRIPTS) once the build is installed in
# the staging folder and before the package is packed: it does what
# debhelper's dh_strip, dh_compress, dh_installdocs, dh_installchangelogs,
# dh_lintian and dh_shlibdeps do for a Debian source package. The
# CPACK_VOVID_* variables come from cmake/vovIdPackage.cmake.
set(root "${CPACK_TEMPORARY_DIRECTORY}")
set(doc "${root}/usr/share/doc/vovid")

# The library goes to the multiarch directory, which GNUInstallDirs chooses
# only when the prefix is /usr at configure time.
string(REGEX REPLACE "/+$" "" prefix "${CPACK_VOVID_INSTALL_PREFIX}")
set(libdir lib)
if(CPACK_VOVID_MULTIARCH)
  set(libdir lib/${CPACK_VOVID_MULTIARCH})
endif()
if(NOT prefix STREQUAL "/usr" OR NOT CPACK_VOVID_LIBDIR STREQUAL libdir)
  message(FATAL_ERROR "The Debian package is built from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr, "
    "which installs the library in /usr/${libdir}; this tree has the prefix "
    "'${CPACK_VOVID_INSTALL_PREFIX}' and the library folder '${CPACK_VOVID_LIBDIR}'")
endif()
if(NOT CPACK_VOVID_CHANGELOG_VERSION STREQUAL CPACK_VOVID_PROJECT_VERSION)
  message(FATAL_ERROR "${CPACK_VOVID_DEBIAN_DIR}/changelog has no entry for version "
    "${CPACK_VOVID_PROJECT_VERSION} (its newest is for ${CPACK_VOVID_CHANGELOG_VERSION})")
endif()

function(vovid_find_program variable name package)
  find_program(${variable} ${name})
  if(NOT ${variable})
    message(FATAL_ERROR "${name} not found: install the Debian package ${package}")
  endif()
endfunction()
vovid_find_program(VOVID_STRIP strip binutils)
vovid_find_program(VOVID_GZIP gzip gzip)
vovid_find_program(VOVID_SHLIBDEPS dpkg-shlibdeps dpkg-dev)

function(vovid_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed:\n${errors}")
  endif()
endfunction()

# Binaries are stripped as dh_strip strips them: programs of their symbol
# tables, shared libraries of what the dynamic linker does not need, static
# libraries of their debug information only; none keeps the compiler's
# .comment notes. The tools' exported names, which their back-traces print,
# stay in the dynamic symbol table.
file(GLOB_RECURSE files LIST_DIRECTORIES false "${root}/usr/*")
set(elf_files "")
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 8 HEX)
  set(strip_options "")
  if(magic MATCHES "^7f454c46")
    list(APPEND elf_files "${file}")
    if(file MATCHES "\\.so(\\.[0-9]+)*$")
      set(strip_options --strip-unneeded)
    endif()
  elseif(magic STREQUAL "213c617263683e0a")  # "!<arch>\n", a static library
    set(strip_options --strip-debug --enable-deterministic-archives)
  else()
    continue()
  endif()
  vovid_run(${VOVID_STRIP} --remove-section=.comment --remove-section=.note ${strip_options} "${file}")
endforeach()

# gzip -9n: best compression, and no name or time stamp in the header, so
# that the same file always gives the same bytes.
function(vovid_gzip file)
  vovid_run(${VOVID_GZIP} -9nf "${file}")
endfunction()

# Manual pages are installed compressed.
file(GLOB_RECURSE pages LIST_DIRECTORIES false "${root}/usr/share/man/*")
foreach(page IN LISTS pages)
  if(NOT page MATCHES "\\.gz$" AND NOT IS_SYMLINK "${page}")
    vovid_gzip("${page}")
  endif()
endforeach()

# /usr/share/doc/vovid: the copyright file as it is, the package's changelog
# compressed; and lintian's overrides for what is left on purpose. (file(INSTALL)
# would add cpack's DESTDIR to these paths.)
function(vovid_add_file destination)
  get_filename_component(folder "${destination}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  set(content "")
  foreach(source IN LISTS ARGN)
    file(READ "${source}" part)
    string(APPEND content "${part}")
  endforeach()
  file(WRITE "${destination}" "${content}")
  file(CHMOD "${destination}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()
vovid_add_file("${doc}/copyright" "${CPACK_VOVID_DEBIAN_DIR}/copyright")
vovid_add_file("${doc}/changelog.Debian" "${CPACK_VOVID_DEBIAN_DIR}/changelog")
vovid_gzip("${doc}/changelog.Debian")
vovid_add_file("${root}/usr/share/lintian/overrides/vovid" ${CPACK_VOVID_LINTIAN_OVERRIDES})

# Depends: the packages of the runtime libraries that the package's programs
# and shared library load, from dpkg-shlibdeps (as CPack's own scan would,
# without the ldconfig calls in maintainer scripts that scan adds). It runs
# in a folder of its own, as it wants a debian/control file; the package's
# own shlibs file, put in the staging folder for the time of the call, tells
# it that libvovId comes from this package.
if(elf_files)
  set(work "${CPACK_TOPLEVEL_DIRECTORY}/vovid-shlibdeps")
  file(REMOVE_RECURSE "${work}")
  file(WRITE "${work}/debian/control" "")
  set(own_library "")
  foreach(extra IN LISTS CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
    get_filename_component(name "${extra}" NAME)
    if(name STREQUAL "shlibs")
      file(COPY "${extra}" DESTINATION "${root}/DEBIAN")
      set(own_library -xvovid "-l${root}/usr/${libdir}")
    endif()
  endforeach()
  execute_process(COMMAND ${VOVID_SHLIBDEPS} -O ${own_library} ${elf_files}
    WORKING_DIRECTORY "${work}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  file(REMOVE_RECURSE "${root}/DEBIAN" "${work}")
  if(NOT status EQUAL 0 OR NOT output MATCHES "shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps failed:\n${errors}")
  endif()
  # A package named in both lists (r-mathlib, which holds Rmath's library
  # and its development files) is named once, with its version.
  string(REPLACE ", " ";" runtime "${CMAKE_MATCH_1}")
  string(REPLACE ", " ";" depends "${CPACK_DEBIAN_PACKAGE_DEPENDS}")
  foreach(entry IN LISTS runtime)
    string(REGEX REPLACE " .*" "" name "${entry}")
    list(REMOVE_ITEM depends "${name}")
  endforeach()
  list(APPEND depends ${runtime})
  list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()
