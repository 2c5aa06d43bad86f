# Build-time settings of the three CI builds (scripts/test.sh).

# Debug test programs precompile GoogleTest's headers (cmake/VdTargets.cmake).
option(VD_PCH_TESTS "Precompile GoogleTest's headers in each test program" ON)

# lld links the large, statically linked test and sanitizer programs several
# times faster than the default linker; the default stays where lld is missing.
set(VD_LINKER lld CACHE STRING "Linker for -fuse-ld= (empty: the compiler's default)")
if(VD_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=${VD_LINKER} VD_HAS_LINKER_${VD_LINKER})
  if(VD_HAS_LINKER_${VD_LINKER})
    add_link_options(-fuse-ld=${VD_LINKER})
  else()
    message(STATUS "Linker ${VD_LINKER} not found: the compiler's default links")
  endif()
endif()
