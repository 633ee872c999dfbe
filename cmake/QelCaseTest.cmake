# qel_add_case_test(): registers a case directory as a CTest test that runs `qel run` on it, so a
# suite of cases runs with `ctest -j` and reports per case. The test fails when qel check finds an
# error, the run fails, or an output differs from kernel_meta/<case>.expect.json.
#
#   qel_add_case_test(<test name>
#       CASE <name>                 # the case: <directory>/kernel_meta/<name>.cfg
#       DIRECTORY <dir>             # the case directory
#       [WORK_DIRECTORY <dir>]      # run in a fresh copy of DIRECTORY made there before each run,
#                                   # so the case directory itself stays as it is
#       [QEL <program>]             # default: the target qel or qel_profiling::qel
#       [ARGS <arguments>...]       # more arguments of `qel run` (e.g. --device-checks=none)
#       [LABELS <labels>...])       # default: qel_case
#
# The program is given as a target, so a cross build starts it through
# CMAKE_CROSSCOMPILING_EMULATOR. The tests are add_test() tests: the project must call
# enable_testing() (or include(CTest)) in its top-level CMakeLists.txt, or ctest finds none.
include_guard(GLOBAL)

set(_QEL_CASE_TEST_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(qel_add_case_test test)
  cmake_parse_arguments(PARSE_ARGV 1 T "" "CASE;DIRECTORY;WORK_DIRECTORY;QEL" "ARGS;LABELS")
  if(NOT T_CASE OR NOT T_DIRECTORY)
    message(FATAL_ERROR "qel_add_case_test(${test}): CASE and DIRECTORY are required")
  endif()
  if(NOT T_QEL)
    if(TARGET qel)
      set(T_QEL qel)
    elseif(TARGET qel_profiling::qel)
      set(T_QEL qel_profiling::qel)
    else()
      message(FATAL_ERROR "qel_add_case_test(${test}): no qel program; find_package(qel_profiling) or pass QEL")
    endif()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS qel_case)
  endif()
  set(run_dir "${T_DIRECTORY}")
  if(T_WORK_DIRECTORY)
    set(run_dir "${T_WORK_DIRECTORY}")
    add_test(NAME ${test}.copy
      COMMAND ${CMAKE_COMMAND} -DQEL_CASE_FROM=${T_DIRECTORY} -DQEL_CASE_TO=${T_WORK_DIRECTORY}
              -P ${_QEL_CASE_TEST_SCRIPT})
    set_tests_properties(${test}.copy PROPERTIES FIXTURES_SETUP ${test}.case LABELS "${T_LABELS}")
  endif()
  add_test(NAME ${test} COMMAND ${T_QEL} run ${T_CASE} -C ${run_dir} ${T_ARGS})
  set_tests_properties(${test} PROPERTIES LABELS "${T_LABELS}")
  if(T_WORK_DIRECTORY)
    set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED ${test}.case)
  endif()
endfunction()

# Script mode (the copy step above): a fresh copy of QEL_CASE_FROM at QEL_CASE_TO.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED QEL_CASE_FROM AND DEFINED QEL_CASE_TO)
  file(REMOVE_RECURSE "${QEL_CASE_TO}")
  file(COPY "${QEL_CASE_FROM}/" DESTINATION "${QEL_CASE_TO}")
endif()
