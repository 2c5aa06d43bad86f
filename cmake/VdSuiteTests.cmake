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
if(NOT EXISTS \"$<TARGET_FILE:${exe}>\")
  # Not built: one test that fails and says so.
  add_test(${label}:NOT_BUILT ${exe}_NOT_BUILT)
  return()
endif()
if(NOT EXISTS \"${list_file}\" OR \"$<TARGET_FILE:${exe}>\" IS_NEWER_THAN \"${list_file}\"
   OR \"${VD_SUITE_DISCOVERY_SCRIPT}\" IS_NEWER_THAN \"${list_file}\")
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
