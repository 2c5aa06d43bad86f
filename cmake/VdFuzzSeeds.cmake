# Run by ctest (the test fuzz:<target>:seeds of vd_fuzzer, VdTargets.cmake)
# with VD_FUZZER, VD_CORPUS, VD_KEPT (a folder, or empty), VD_RUNS,
# VD_INPUT_LIMIT (libFuzzer's -timeout of an input) and VD_USER_HOME set:
# runs a libFuzzer target on its seeds, which it writes into the fresh folder
# VD_CORPUS (VD_FUZZ_SEED_DIR), and on the inputs kept in the source tree,
# then mutates them until VD_RUNS inputs ran in all (libFuzzer's -runs, the
# seeds counted; 0 runs the seeds and the kept inputs only). New inputs go to
# VD_CORPUS, below the build.
#
# The target runs as a user would start it by hand: with HOME an empty folder
# of its own (VD_USER_HOME), and neither the program's folders nor the XDG
# ones set. The target must give itself a home of its own (fuzzentry, in
# tests/support/fuzz_entry.h): anything it leaves in VD_USER_HOME fails the
# test.
file(REMOVE_RECURSE "${VD_CORPUS}" "${VD_USER_HOME}")
file(MAKE_DIRECTORY "${VD_USER_HOME}")

execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env
    --unset=VONDREL_DATA_DIR --unset=VONDREL_CONFIG_DIR --unset=VONDREL_RUNTIME_DIR
    --unset=XDG_CONFIG_HOME --unset=XDG_DATA_HOME --unset=XDG_CACHE_HOME --unset=XDG_STATE_HOME
    "HOME=${VD_USER_HOME}" "VD_FUZZ_SEED_DIR=${VD_CORPUS}"
    "${VD_FUZZER}" -runs=${VD_RUNS} -seed=1 -timeout=${VD_INPUT_LIMIT} "${VD_CORPUS}" ${VD_KEPT}
  RESULT_VARIABLE status)

set(problems "")
if(NOT status EQUAL 0)
  list(APPEND problems "the target ended with ${status}")
endif()
file(GLOB seeds "${VD_CORPUS}/seed-*")
if(NOT seeds)
  list(APPEND problems "it wrote no seeds into ${VD_CORPUS}")
endif()
file(GLOB_RECURSE left LIST_DIRECTORIES true RELATIVE "${VD_USER_HOME}" "${VD_USER_HOME}/*")
if(left)
  list(JOIN left ", " names)
  list(APPEND problems "it wrote into the home it was started with (${VD_USER_HOME}): ${names}")
endif()
if(problems)
  list(JOIN problems "; " text)
  message(FATAL_ERROR "${VD_FUZZER}: ${text}")
endif()
