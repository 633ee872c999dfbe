# The signature of one kernel (kernels/signature_kernel.cpp) read back by qel from objects built by
# every compiler given, at -O0 and -O2: the constant must not depend on how it was compiled.
# Variables: QEL (with EMULATOR, words joined by "|", to run it), COMPILERS (";"-separated, joined
# with "|"), SOURCE, SDK_INCLUDE, WORK_DIR.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" emulator "${EMULATOR}")
string(REPLACE "|" ";" compilers "${COMPILERS}")
set(expected "kernel every_kind: 10 parameters
  0  const float*
  1  float*
  2  const qel_sim::Half*
  3  int32_t*
  4  qel_sim::Workspace
  5  qel_sim::Scalars<uint32_t, float>
  6  qel_sim::Scalars<int64_t>
  7  uint64_t
  8  uint8_t*
  9  const void*
")
file(MAKE_DIRECTORY ${WORK_DIR})
list(LENGTH compilers count)
if(count EQUAL 0)
  message(FATAL_ERROR "no compiler to build the kernel with")
endif()
foreach(compiler IN LISTS compilers)
  get_filename_component(name ${compiler} NAME)
  foreach(level -O0 -O2)
    set(object ${WORK_DIR}/every_kind_${name}${level}.o)
    execute_process(COMMAND ${compiler} -std=c++17 ${level} -shared -fPIC -fvisibility=hidden -I${SDK_INCLUDE}
                            ${SOURCE} -o ${object}
      RESULT_VARIABLE status ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${compiler} ${level} failed: ${err}")
    endif()
    execute_process(COMMAND ${emulator} ${QEL} signature ${object} every_kind
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0 OR NOT out STREQUAL expected)
      message(FATAL_ERROR "${compiler} ${level}: qel signature gave (${status})\n${out}${err}\nexpected\n${expected}")
    endif()
    message(STATUS "${compiler} ${level}: the signature reads back as declared")
  endforeach()
endforeach()
