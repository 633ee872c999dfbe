# The build-time check of a kernel object that qel_add_kernel runs after building it (cmake -P):
# whether the object declares its kernel's parameters (QEL_KERNEL_PARAMS exports
# qel_sim_param_count_<kernel>). It reads the object's dynamic symbols with the toolchain's nm, so
# it works for the objects of a cross build too. A missing declaration is a warning with the line to
# add, not an error: kernels without one still build and run as they always did.
# Variables: NM (the toolchain's nm), OBJECT, KERNEL, TARGET, SOURCES (";"-separated, joined by "|").
cmake_minimum_required(VERSION 3.25)
if(NOT NM)
  return()  # a toolchain without nm: nothing to read the symbols with
endif()
execute_process(COMMAND ${NM} -D --defined-only ${OBJECT}
  RESULT_VARIABLE status OUTPUT_VARIABLE symbols ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message("qel_add_kernel(${TARGET}): warning: cannot read the dynamic symbols of ${OBJECT} with ${NM}: ${err}")
  return()
endif()
if(NOT symbols MATCHES "[ \t]qel_sim_param_count_${KERNEL}(\n|$)")
  string(REPLACE "|" ", " sources "${SOURCES}")
  message("qel_add_kernel(${TARGET}): warning: kernel ${KERNEL} declares no parameters, so neither the launch, "
          "qel check nor the Python module can check a case against them; add the line\n"
          "    QEL_KERNEL_PARAMS(${KERNEL});\n"
          "after the definition of ${KERNEL} in ${sources} (or pass UNDECLARED to qel_add_kernel when it has "
          "none on purpose)")
endif()
