# One ctest test per GoogleTest suite: each suite of a test program runs in a
# process of its own ("<label>:<Suite>", run as --gtest_filter=<Suite>.*).
# A process of a sanitizer build costs a third of a second to start and end,
# more than most tests take, so a process per suite rather than per test
# roughly halves the sanitizer builds' test time; the suites still run in
# parallel and a failing test is named in the suite's output.
#
# The suites are listed when ctest runs (as gtest_discover_tests does with
# DISCOVERY_MODE PRE_TEST), from the program itself, and listed again only
# after the program is rebuilt.
set(VD_SUITE_DISCOVERY_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/VdSuiteTestsDiscover.cmake)

# ctest's time limit of each test. The tests' own watch ends a case that
# runs past its limit (testlimits::CaseLimit, tests/support/hang_limit.h,
# read from there here: ten minutes times the build's factor, the sanitizer
# builds' being larger), and each wait of a case ends before: a hang fails
# there, with what it waited for, however slow the machine is. ctest's limit
# only stops a program that hangs where no watch is, so it must never come
# first: a suite's test gets the case limit for each of its cases and one
# more for the program's start and end (an entry made by add_test:
# vd_test_time_limit). VD_HANG_LIMIT_SECONDS in ctest's environment gives
# the limit of a case for the suites' tests as it does for their programs (0:
# none; the tests then get a day for each case). ctest --timeout, which
# scripts/test.sh gives, applies only to tests without this limit.
set(VD_HANG_LIMIT_HEADER ${PROJECT_SOURCE_DIR}/tests/support/hang_limit.h)
foreach(constant PlainCaseLimitSeconds AddressSanitizerFactor ThreadSanitizerFactor)
  file(STRINGS ${VD_HANG_LIMIT_HEADER} line REGEX "constexpr int k${constant} = [0-9]+;")
  if(NOT line MATCHES "= ([0-9]+)")
    message(FATAL_ERROR "${VD_HANG_LIMIT_HEADER} has no line \"inline constexpr int k${constant} = N;\": "
                        "the tests' time limits are made from it (cmake/VdSuiteTests.cmake)")
  endif()
  set(hang_limit_${constant} ${CMAKE_MATCH_1})
endforeach()
# The build's factor, as the header chooses it from the sanitizer's macros.
if(VD_SANITIZE MATCHES "thread")
  set(hang_limit_factor ${hang_limit_ThreadSanitizerFactor})
elseif(VD_SANITIZE MATCHES "address")
  set(hang_limit_factor ${hang_limit_AddressSanitizerFactor})
else()
  set(hang_limit_factor 1)
endif()
math(EXPR VD_HANG_LIMIT_SECONDS "${hang_limit_PlainCaseLimitSeconds} * ${hang_limit_factor}")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VD_HANG_LIMIT_HEADER})

# vd_test_time_limit(CASES n TESTS test...): ctest's limit for tests added
# by add_test that run n cases (the inputs of a fuzz run, say), each under the
# build's case limit.
function(vd_test_time_limit)
  cmake_parse_arguments(ARG "" "CASES" "TESTS" ${ARGN})
  math(EXPR seconds "(${ARG_CASES} + 1) * ${VD_HANG_LIMIT_SECONDS}")
  set_tests_properties(${ARG_TESTS} PROPERTIES TIMEOUT ${seconds})
endfunction()

# Every test runs with a home and a runtime folder of the build's own (made
# when ctest starts; the runtime folder only its owner may enter, as a
# session's is) and without the user's other XDG folders: what the programs
# and the desktop write there (the assistant's registry store and logs, GTK's
# recent files and dconf's state, Chromium's crash folder) never reaches the
# home or the session of whoever runs the tests. vd_test_home(<test>...)
# gives tests added by add_test the same.
set(VD_TEST_HOME ${PROJECT_BINARY_DIR}/test-home)
set(VD_TEST_RUNTIME ${PROJECT_BINARY_DIR}/test-runtime)

function(vd_test_home)
  foreach(test IN LISTS ARGN)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "HOME=${VD_TEST_HOME}" "XDG_RUNTIME_DIR=${VD_TEST_RUNTIME}")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                 XDG_CONFIG_HOME=unset: XDG_DATA_HOME=unset: XDG_CACHE_HOME=unset: XDG_STATE_HOME=unset:)
  endforeach()
endfunction()

function(vd_add_suite_tests exe label)
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites_include.cmake")
  # Generator expressions in the content are resolved per configuration.
  file(GENERATE OUTPUT "${include_file}" CONTENT
"file(MAKE_DIRECTORY \"${VD_TEST_HOME}\" \"${VD_TEST_RUNTIME}\")
file(CHMOD \"${VD_TEST_RUNTIME}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# The limit of a case, in seconds, for the suites' tests (VD_CASE_LIMIT_SECONDS).
set(VD_CASE_LIMIT_SECONDS ${VD_HANG_LIMIT_SECONDS})
if(\"\$ENV{VD_HANG_LIMIT_SECONDS}\" MATCHES \"^[0-9]+$\")
  set(VD_CASE_LIMIT_SECONDS \$ENV{VD_HANG_LIMIT_SECONDS})
  if(VD_CASE_LIMIT_SECONDS EQUAL 0)
    set(VD_CASE_LIMIT_SECONDS 86400)
  endif()
endif()
if(NOT EXISTS \"$<TARGET_FILE:${exe}>\")
  # Not built: one test that fails and says so.
  add_test(${label}:NOT_BUILT ${exe}_NOT_BUILT)
  set_tests_properties(${label}:NOT_BUILT PROPERTIES TIMEOUT \${VD_CASE_LIMIT_SECONDS})
  return()
endif()
if(NOT EXISTS \"${list_file}\" OR \"$<TARGET_FILE:${exe}>\" IS_NEWER_THAN \"${list_file}\"
   OR \"${VD_SUITE_DISCOVERY_SCRIPT}\" IS_NEWER_THAN \"${list_file}\"
   OR \"${include_file}\" IS_NEWER_THAN \"${list_file}\")
  set(VD_EXE \"$<TARGET_FILE:${exe}>\")
  set(VD_HOME \"${VD_TEST_HOME}\")
  set(VD_RUNTIME \"${VD_TEST_RUNTIME}\")
  set(VD_LABEL \"${label}\")
  set(VD_WORKDIR \"${CMAKE_CURRENT_BINARY_DIR}\")
  set(VD_OUT \"${list_file}\")
  include(\"${VD_SUITE_DISCOVERY_SCRIPT}\")
endif()
include(\"${list_file}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
