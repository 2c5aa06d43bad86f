# Run by ctest (see VdSuiteTests.cmake) with VD_EXE, VD_LABEL, VD_WORKDIR,
# VD_HOME, VD_RUNTIME and VD_OUT set: lists the suites of the test program
# and writes one test per suite into VD_OUT, whose time limit is the limit
# of a case for each of its cases and one more (VD_CASE_LIMIT_SECONDS, set
# where VD_OUT is read: it follows ctest's environment).
execute_process(COMMAND "${VD_EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${VD_WORKDIR}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${VD_EXE} failed (${rc}): ${errors}")
endif()
# Every test runs without the developer's display (the programs it starts
# would open real windows and wait for a person); a test of the real windows
# starts a display of its own. The local servers a test starts (the
# assistant) stay in the test's session, in builds with the test settings
# (src/platform/com/com_runtime.h): where the kernel schedules by session, a
# session of each would take turns of its own beside the whole test run.
# The home and the runtime folder are the build's own (VD_HOME, VD_RUNTIME),
# the user's other XDG folders unset.
set(script "")
set(suites "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite line starts in column 0 with "<Suite>." (typed suites add a
  # comment after it); its tests follow, indented.
  if(line MATCHES "^([^ #]+)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND NOT line MATCHES "^  DISABLED_" AND DEFINED suite)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()
# A suite whose cases are all disabled (run only by another test, on
# purpose) gets no test of its own.
foreach(suite IN LISTS suites)
  if(cases_${suite} EQUAL 0)
    continue()
  endif()
  set(name "${VD_LABEL}:${suite}")
  math(EXPR cases "${cases_${suite}} + 1")
  string(APPEND script
    "math(EXPR vd_limit \"${cases} * \${VD_CASE_LIMIT_SECONDS}\")\n"
    "add_test([==[${name}]==] [==[${VD_EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${VD_LABEL}]==]"
    " ENVIRONMENT [==[VD_TEST=1;VONDREL_TEST_SAME_SESSION=1;HOME=${VD_HOME};XDG_RUNTIME_DIR=${VD_RUNTIME}]==]"
    " ENVIRONMENT_MODIFICATION [==[DISPLAY=unset:;WAYLAND_DISPLAY=unset:;XDG_CONFIG_HOME=unset:;XDG_DATA_HOME=unset:;XDG_CACHE_HOME=unset:;XDG_STATE_HOME=unset:]==]"
    " WORKING_DIRECTORY [==[${VD_WORKDIR}]==] SKIP_RETURN_CODE 77 TIMEOUT \${vd_limit})\n")
endforeach()
file(WRITE "${VD_OUT}" "${script}")
