# One static library per subsystem folder: every .cpp below the folder is
# part of it, so adding a source file needs no edit here.
function(vd_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# One test program per tests folder, named <folder>_tests (tests/cpi/ssl makes
# cpi_ssl_tests), built from the folder's *_test.cpp files: a few programs
# instead of one per file save most of the links of the three CI builds.
# ctest runs each of the program's suites on its own (cmake/VdSuiteTests.cmake),
# labelled with the folder's name. The folder's other .cpp files are shared helpers,
# compiled once into the object library <folder>_test_helpers, whose every
# object the program links (so that registrations made by static objects of a
# helper are kept), and which other folders' tests may link too.
# The test programs' own sources compile at -O0 (VD_TESTS_O0); with
# VD_PCH_TESTS, Debug builds precompile GoogleTest's headers once a program.
# Something one test needs (a program it starts, a path it is given, a helper
# of another folder) goes on the folder's program, e.g.
# add_dependencies(records_tests VDAssistant).
function(vd_tests)
  cmake_parse_arguments(ARG "" "LABEL" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  set(helpers ${all})
  if(tests)
    list(REMOVE_ITEM helpers ${tests})
  endif()
  set(support)
  if(helpers)
    set(support ${prefix}_test_helpers)
    add_library(${support} OBJECT ${helpers})
    target_include_directories(${support} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${support} PUBLIC ${ARG_LIBS} GTest::gtest GTest::gmock)
    target_compile_definitions(${support} PRIVATE
      VD_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  endif()
  if(NOT tests)
    return()
  endif()
  set(exe ${prefix}_tests)
  add_executable(${exe} ${tests})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${support} ${ARG_LIBS} GTest::gtest GTest::gmock vd_test_main)
  target_compile_definitions(${exe} PRIVATE
    VD_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A test file's fixture lives in its anonymous namespace and its tests
    # after it; in a unity build the file is an included one, which GCC
    # takes for a header shared between files.
    target_compile_options(${exe} PRIVATE -Wno-subobject-linkage)
  endif()
  if(VD_TESTS_O0)
    target_compile_options(${exe} PRIVATE -O0)
    if(support)
      target_compile_options(${support} PRIVATE -O0)
    endif()
  endif()
  # Only in unoptimised builds: GCC 12 loses the system-header status of the
  # standard library once it comes from a precompiled header, and its -O2
  # false positives inside std::string (-Warray-bounds, -Wstringop-overflow)
  # then fail the optimised build under -Werror.
  if(VD_PCH_TESTS AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_precompile_headers(${exe} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  vd_add_suite_tests(${exe} ${prefix})
endfunction()

# A libFuzzer target (VD_FUZZ, clang), e.g.
#   vd_fuzzer(transfer_sequence_fuzzer SOURCES fuzz/transfer_sequence_fuzzer.cpp ...
#             LIBS vd_transfer ... SEED_RUNS 0 KEPT fuzz/sequences)
# Its sources compile with the tree's coverage flags (see CMakeLists.txt) and
# link libFuzzer's main; the target "fuzzers" builds every one. Its entry file
# calls fuzzentry::Prepare (tests/support/fuzz_entry.h) first: a home of the
# build's own, and its seeds written out when asked. Two ctest tests (label
# fuzz), which scripts/test.sh runs; long runs are the README's:
# - fuzz:<name> runs a few hundred inputs made from nothing, which shows that
#   it starts and runs;
# - fuzz:<name>:seeds runs it on its seeds and on the inputs kept in the
#   folder KEPT (below the source folder), if any, then on mutations of them
#   until SEED_RUNS inputs ran in all (500 unless given; 0 for the seeds and
#   the kept inputs alone), started as by hand with a home that it must leave
#   untouched (cmake/VdFuzzSeeds.cmake).
# Under the thread sanitizer, clang 14 checks libFuzzer's own coverage
# counters, which every thread of a target writes unsynchronised;
# tests/support/fuzz_counters.supp keeps those reports out (TSAN_OPTIONS).
function(vd_fuzzer name)
  cmake_parse_arguments(ARG "" "SEED_RUNS;KEPT" "SOURCES;LIBS" ${ARGN})
  if(NOT DEFINED ARG_SEED_RUNS)
    set(ARG_SEED_RUNS 500)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    VD_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  add_dependencies(fuzzers ${name})
  set(kept "")
  if(ARG_KEPT)
    set(kept ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_KEPT})
  endif()
  add_test(NAME fuzz:${name} COMMAND ${name} -runs=200 -seed=1 -timeout=${VD_HANG_LIMIT_SECONDS})
  add_test(NAME fuzz:${name}:seeds COMMAND ${CMAKE_COMMAND}
    -DVD_FUZZER=$<TARGET_FILE:${name}> -DVD_CORPUS=${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus
    -DVD_KEPT=${kept} -DVD_RUNS=${ARG_SEED_RUNS} -DVD_USER_HOME=${CMAKE_CURRENT_BINARY_DIR}/${name}-user-home
    -DVD_INPUT_LIMIT=${VD_HANG_LIMIT_SECONDS} -P ${PROJECT_SOURCE_DIR}/cmake/VdFuzzSeeds.cmake)
  # Each input runs under libFuzzer's hang limit (-timeout), the tests' own;
  # a run of the seeds alone counts as a run of 200 inputs, many more than
  # there are seeds and kept inputs.
  vd_test_time_limit(CASES 200 TESTS fuzz:${name})
  if(ARG_SEED_RUNS GREATER 200)
    vd_test_time_limit(CASES ${ARG_SEED_RUNS} TESTS fuzz:${name}:seeds)
  else()
    vd_test_time_limit(CASES 200 TESTS fuzz:${name}:seeds)
  endif()
  set(environment "")
  if(VD_SANITIZE MATCHES "thread")
    set(environment "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/fuzz_counters.supp")
  endif()
  set_tests_properties(fuzz:${name} fuzz:${name}:seeds PROPERTIES LABELS fuzz ENVIRONMENT "${environment}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  vd_test_home(fuzz:${name})
endfunction()
