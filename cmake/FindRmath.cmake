# Finds the standalone R mathematics library (Debian: r-mathlib) and defines
# the imported target Rmath::Rmath, built with MATHLIB_STANDALONE.
find_path(Rmath_INCLUDE_DIR Rmath.h)
find_library(Rmath_LIBRARY Rmath)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Rmath REQUIRED_VARS Rmath_LIBRARY Rmath_INCLUDE_DIR)
if(Rmath_FOUND AND NOT TARGET Rmath::Rmath)
  add_library(Rmath::Rmath UNKNOWN IMPORTED)
  set_target_properties(Rmath::Rmath PROPERTIES
    IMPORTED_LOCATION "${Rmath_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Rmath_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS MATHLIB_STANDALONE
    INTERFACE_LINK_LIBRARIES m)
endif()
mark_as_advanced(Rmath_INCLUDE_DIR Rmath_LIBRARY)
