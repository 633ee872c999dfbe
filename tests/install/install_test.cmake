# Installs the build tree into a private prefix, moves the prefix (the installed tree must not name
# its own place), and uses it from outside as a user would:
#   - a CMake project (consumer/) with find_package(qel_profiling) and qel_add_kernel() builds a
#     kernel and a C host program; the host program runs the kernel through the staging interface;
#   - a C++ host program of the consumer catches dmlc::Error by type (qel_profiling_error.h) from
#     RunKernel and PrintAnalysisValue, and calls GetValue and Str2Int;
#   - the installed run_kernel runs the same case from its case folder; the installed qel checks it
#     and, through the consumer's test of the installed qel_add_case_test(), runs it against its
#     expected output;
#   - the same C program built with the flags of the installed pkg-config file runs it again;
#   - the installed Python module finds the installed library by itself and runs the case (not in a
#     cross build: the build machine's interpreter cannot load a library of another architecture);
#   - in a native build, the installed run_kernel, the consumer's host program and the Python module
#     load every library of the project from the moved prefix, not from the build tree;
#   - the documentation is installed (the README, every docs/*.md, LICENSE, CHANGELOG.md), and the
#     installed examples, copied elsewhere as a user would, configure and build against the prefix:
#     their cases pass `qel run` through qel_add_case_test() under ctest, and (natively) the
#     README's run_example_add target and the sync case's run_sync program produce the expected
#     bytes with the installed programs and libraries.
# Variables: BUILD_DIR, SOURCE_DIR (this folder), TREE_DIR (the project's source tree), WORK_DIR,
# LIBDIR, DOCDIR, C_COMPILER, CXX_COMPILER,
# PYTHON, PKG_CONFIG, SANITIZE (the build tree is instrumented: so must be what links against it),
# CROSSCOMPILING, TOOLCHAIN_FILE (the build's toolchain file, empty if none) and EMULATOR (what runs
# the built programs on this machine in a cross build, its words separated by "|").
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" emulator "${EMULATOR}")
set(toolchain_args)
if(TOOLCHAIN_FILE)
  set(toolchain_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()

set(sanitize_flags)
if(SANITIZE)
  set(sanitize_flags -fsanitize=address,undefined)
  execute_process(COMMAND ${CXX_COMPILER} -print-file-name=libasan.so OUTPUT_VARIABLE libasan
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CXX_COMPILER} -print-file-name=libstdc++.so OUTPUT_VARIABLE libstdcxx
    OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(expected_text "IBM.:111IBM.:111")

function(run_step what)
  cmake_parse_arguments(PARSE_ARGV 1 STEP "" "WORKING_DIRECTORY;EXPECT_STDOUT" "COMMAND")
  if(NOT STEP_WORKING_DIRECTORY)
    set(STEP_WORKING_DIRECTORY ${WORK_DIR})
  endif()
  execute_process(COMMAND ${STEP_COMMAND} WORKING_DIRECTORY ${STEP_WORKING_DIRECTORY}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  if(DEFINED STEP_EXPECT_STDOUT AND NOT out STREQUAL STEP_EXPECT_STDOUT)
    message(FATAL_ERROR "${what}: standard output is\n[${out}]\nexpected\n[${STEP_EXPECT_STDOUT}]")
  endif()
endfunction()

function(expect_output_file path)
  file(READ ${path} content)
  if(NOT content STREQUAL expected_text)
    message(FATAL_ERROR "${path} holds [${content}], expected [${expected_text}]")
  endif()
  file(REMOVE ${path})
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run_step("install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/first-place)
file(RENAME ${WORK_DIR}/first-place ${WORK_DIR}/prefix)
set(prefix ${WORK_DIR}/prefix)

run_step("configure the consumer"
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer
    ${toolchain_args} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_C_FLAGS=${sanitize_flags}" "-DCMAKE_CXX_FLAGS=${sanitize_flags}")
run_step("build the consumer" COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
set(case_dir ${WORK_DIR}/consumer/case)

run_step("the consumer's C host program" COMMAND ${emulator} ${WORK_DIR}/consumer/host
  WORKING_DIRECTORY ${case_dir} EXPECT_STDOUT "${expected_text}\n")

file(MAKE_DIRECTORY ${WORK_DIR}/empty)
run_step("the consumer's C++ host program catching dmlc::Error" COMMAND ${emulator} ${WORK_DIR}/consumer/catch_host
  WORKING_DIRECTORY ${WORK_DIR}/empty
  EXPECT_STDOUT "RunKernel: caught dmlc::Error\nPrintAnalysisValue: caught dmlc::Error\nGetValue and Str2Int: ok\n")

run_step("the installed run_kernel" COMMAND ${emulator} ${prefix}/bin/run_kernel shift
  WORKING_DIRECTORY ${case_dir})
expect_output_file(${case_dir}/out.bin)

run_step("the installed qel check" COMMAND ${emulator} ${prefix}/bin/qel check shift
  WORKING_DIRECTORY ${case_dir} EXPECT_STDOUT "")
get_filename_component(cmake_bin_dir ${CMAKE_COMMAND} DIRECTORY)
run_step("the consumer's qel_add_case_test" COMMAND ${cmake_bin_dir}/ctest --output-on-failure
  WORKING_DIRECTORY ${WORK_DIR}/consumer)
expect_output_file(${case_dir}/out.bin)

# The build tree is still in place, so the runs above would pass as well if the installed programs
# found the build's libraries. Ask the dynamic loader where each of the project's libraries comes
# from (the way ldd does; not in a cross build, whose loader runs under the emulator).
function(expect_project_libraries_from_prefix program)
  set(ENV{LD_TRACE_LOADED_OBJECTS} 1)
  execute_process(COMMAND ${program} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  unset(ENV{LD_TRACE_LOADED_OBJECTS})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "listing the libraries of ${program} failed (${status}):\n${out}\n${err}")
  endif()
  string(REGEX MATCHALL "libqel_[a-z_]+\\.so[.0-9]* => [^ \n]+" found "${out}")
  foreach(library qel_profiling qel_sim_runtime qel_logger qel_securec)
    if(NOT found MATCHES "lib${library}\\.so")
      message(FATAL_ERROR "${program} does not load lib${library}:\n${out}")
    endif()
  endforeach()
  file(REAL_PATH ${prefix} real_prefix)
  foreach(line IN LISTS found)
    string(REGEX REPLACE ".* => " "" path "${line}")
    file(REAL_PATH ${path} path)
    string(FIND "${path}" "${real_prefix}/" at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "${program} loads ${line}, not a library of the installed tree ${prefix}")
    endif()
  endforeach()
endfunction()
if(NOT CROSSCOMPILING)
  expect_project_libraries_from_prefix(${prefix}/bin/run_kernel)
  expect_project_libraries_from_prefix(${prefix}/bin/qel)
  expect_project_libraries_from_prefix(${WORK_DIR}/consumer/host)
endif()

# The documentation, and the examples as a project that works from a copy.
set(doc_dir ${prefix}/${DOCDIR})
file(GLOB doc_pages RELATIVE ${TREE_DIR} ${TREE_DIR}/docs/*.md)
foreach(doc README.md LICENSE CHANGELOG.md ${doc_pages} examples/CMakeLists.txt examples/make_case_data.py
    examples/add/add.cpp examples/add/add.cfg examples/add/add.expect.json examples/sync/run_sync.cpp)
  if(NOT EXISTS ${doc_dir}/${doc})
    message(FATAL_ERROR "${doc} is not installed in ${doc_dir}")
  endif()
endforeach()
file(COPY ${doc_dir}/examples/ DESTINATION ${WORK_DIR}/my-examples)
set(examples_build ${WORK_DIR}/my-examples-build)
run_step("configure the installed examples"
  COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/my-examples -B ${examples_build}
    ${toolchain_args} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${sanitize_flags}")
run_step("build the installed examples" COMMAND ${CMAKE_COMMAND} --build ${examples_build})
run_step("the installed examples' qel_add_case_test cases" COMMAND ${cmake_bin_dir}/ctest --output-on-failure
  WORKING_DIRECTORY ${examples_build})
execute_process(COMMAND ${cmake_bin_dir}/ctest -N WORKING_DIRECTORY ${examples_build} OUTPUT_VARIABLE listed)
foreach(example add scalars addr)
  if(NOT listed MATCHES "example\\.qel_run\\.${example}\n")
    message(FATAL_ERROR "the installed examples register no test example.qel_run.${example}:\n${listed}")
  endif()
endforeach()
if(NOT CROSSCOMPILING)
  run_step("the installed examples' run_example_add target"
    COMMAND ${CMAKE_COMMAND} --build ${examples_build} --target run_example_add)
  run_step("the installed examples' run_sync" COMMAND ${examples_build}/run_sync
    WORKING_DIRECTORY ${examples_build}/sync)
  foreach(produced output/out.bin kernel_meta/sync_printf.data/sync.txt)
    get_filename_component(expected_name ${produced} NAME)
    file(READ ${examples_build}/sync/${produced} produced_bytes HEX)
    file(READ ${examples_build}/sync/expected/${expected_name} expected_bytes HEX)
    if(NOT produced_bytes STREQUAL expected_bytes)
      message(FATAL_ERROR "run_sync of the installed examples wrote ${produced} unlike expected/${expected_name}")
    endif()
  endforeach()
  expect_project_libraries_from_prefix(${examples_build}/run_sync)
endif()

set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
if(CROSSCOMPILING)
  # The build machine's pkg-config: its own search path holds the build machine's libraries, so it
  # looks in the installed tree only.
  set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
endif()
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs qel_profiling OUTPUT_VARIABLE flags
  RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${PKG_CONFIG} --variable=libdir qel_profiling OUTPUT_VARIABLE libdir
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know qel_profiling")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run_step("build the host program with pkg-config"
  COMMAND ${C_COMPILER} -Wall -Wextra -Werror ${sanitize_flags} ${SOURCE_DIR}/consumer/host.c -o ${WORK_DIR}/host-pc ${flags}
    -Wl,-rpath,${libdir})
run_step("the pkg-config host program" COMMAND ${emulator} ${WORK_DIR}/host-pc
  WORKING_DIRECTORY ${case_dir} EXPECT_STDOUT "${expected_text}\n")

if(CROSSCOMPILING)
  message(STATUS "The installed Python module is not run: this machine's interpreter cannot load "
                 "the library of the cross build")
  return()
endif()
unset(ENV{QEL_PROFILING_LIBRARY})
set(ENV{PYTHONPATH} ${prefix}/${LIBDIR}/qel_profiling/python)
if(SANITIZE)
  set(ENV{LD_PRELOAD} ${libasan}:${libstdcxx})
  set(ENV{ASAN_OPTIONS} detect_leaks=0)
endif()
run_step("the installed Python module"
  COMMAND ${PYTHON} -B -c "import os, qel_profiling as qp
prefix = os.path.realpath('${prefix}') + os.sep
library = os.path.realpath(qp.find_library())
assert library.startswith(prefix), library
qp.run_kernel('shift', directory='${case_dir}')
loaded = {line.split()[-1] for line in open('/proc/self/maps') if '/libqel_' in line}
assert len({os.path.basename(path).split('.')[0] for path in loaded}) == 4, loaded
assert all(os.path.realpath(path).startswith(prefix) for path in loaded), loaded
print(open('${case_dir}/out.bin').read())"
  EXPECT_STDOUT "${expected_text}\n")
expect_output_file(${case_dir}/out.bin)
