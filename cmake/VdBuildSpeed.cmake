# Build-time settings of the three CI builds (scripts/test.sh).

# Test code is compiled without optimisation in every build type: the code
# under test keeps the build's own flags, and the tests' own bodies (mostly
# GoogleTest's assertion templates) cost a third of an optimised build.
option(VD_TESTS_O0 "Compile the test programs' own sources at -O0" ON)

# Debug test programs may precompile GoogleTest's headers
# (cmake/VdTargets.cmake); a unity build parses them once a batch anyway, and
# then a precompiled header costs more than it saves.
option(VD_PCH_TESTS "Precompile GoogleTest's headers in each test program" OFF)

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

# Unity builds: the sources of each library and test program are compiled
# together as one file (or in batches of CMAKE_UNITY_BUILD_BATCH_SIZE), so the
# headers they share (the standard library, GoogleTest, SQLite's and
# OpenSSL's) are parsed once a target rather than once a file. Names local to
# a file must then be unique within its folder. Against a build file by file,
# this halves the compile time of the three CI builds.
option(VD_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
if(VD_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 0 CACHE STRING "Sources per unity batch (0: all of a target)")
endif()
