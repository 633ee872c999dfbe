# qel_add_kernel(): builds a kernel object for the simulated device from C++ sources and writes the
# kernel descriptor that the launch layer reads beside it.
#
#   qel_add_kernel(<target>
#       SOURCES <files...>
#       KERNEL_NAME <function name>        # the QEL_KERNEL function the launch calls
#       BLOCK_DIM <n>
#       [CASE_NAME <stem>]                 # descriptor <stem>.json; default <target>
#       [BIN_NAME <stem>]                  # kernel object <stem>.o; default CASE_NAME
#       [MAGIC <text>]                     # default RT_DEV_BINARY_MAGIC_ELF_AIVEC
#       [WORKSPACE_SIZES <bytes>...]       # default none
#       [INTERCORE_SYNC <0|1>]             # default 0
#       [CORE_TYPE <text>]                 # default AiCore
#       [OUTPUT_DIRECTORY <dir>]           # default ${CMAKE_CURRENT_BINARY_DIR}/kernel_meta
#       [UNDECLARED]                       # the kernel declares no parameters on purpose
#       [NO_DEBUG_INFO]                    # leave out -g
#       [SANITIZE <address|thread>])       # build the kernel with that sanitizer of the compiler
#
# The object carries debug information (-g) whatever the build type, so that the simulated device's
# reasons name the kernel's source line ("... a write, at conv.cpp:41 in conv1d") and a debugger
# stops in it (with GCC also -fno-ipa-icf: kernels of identical code are not folded into one, whose
# copy would have no lines); NO_DEBUG_INFO leaves it out (the reasons then name the function and the
# offset in it).
# SANITIZE builds the kernel with AddressSanitizer (address) or ThreadSanitizer (thread), GCC's or
# clang's, for an ordinary host: the runtime sees in the object what it leaves to a sanitizer's
# runtime (__asan_init, __tsan_init) and runs it in the device program that carries that runtime
# (qel_sim_device_asan, qel_sim_device_tsan, next to the runtime library). The target gets the
# property QEL_KERNEL_SANITIZE.
# The object is a host shared object without a soname (each registration loads its own copy), built
# with the kernel SDK's headers; it leaves the SDK's C functions to the device runtime. The target
# gets the property QEL_KERNEL_DESCRIPTOR, the descriptor's path. The SDK comes from the target
# qel_sim_sdk or qel_profiling::qel_sim_sdk, or else from the directory QEL_SIM_SDK_INCLUDE_DIR.
# After each build the object's dynamic symbols are read with the toolchain's nm
# (QelKernelCheck.cmake): a kernel that declares no parameters (QEL_KERNEL_PARAMS) gets a warning
# with the line to add, unless UNDECLARED says that it has none on purpose.
include_guard(GLOBAL)

set(_QEL_KERNEL_MODULE_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(_qel_kernel_check_word what value pattern)
  if(NOT value MATCHES "${pattern}")
    message(FATAL_ERROR "qel_add_kernel: ${what} '${value}' is not allowed: the descriptor reader takes "
                        "values without blanks, commas or quotes (${pattern})")
  endif()
endfunction()

function(_qel_kernel_check_number what value)
  # Descriptor numbers are unsigned 32-bit.
  if(NOT value MATCHES "^[0-9]+$" OR value MATCHES "^0[0-9]" OR value GREATER 4294967295)
    message(FATAL_ERROR "qel_add_kernel: ${what} '${value}' is not a 32-bit unsigned decimal number")
  endif()
endfunction()

function(qel_add_kernel target)
  cmake_parse_arguments(PARSE_ARGV 1 K "UNDECLARED;NO_DEBUG_INFO"
    "KERNEL_NAME;BLOCK_DIM;CASE_NAME;BIN_NAME;MAGIC;INTERCORE_SYNC;CORE_TYPE;OUTPUT_DIRECTORY;SANITIZE"
    "SOURCES;WORKSPACE_SIZES")
  if(K_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qel_add_kernel(${target}): unknown arguments: ${K_UNPARSED_ARGUMENTS}")
  endif()
  # Values are compared with the empty text, not tested for truth: a name such as "off", "no" or "n"
  # is a CMake false constant but a valid kernel, case or object name.
  foreach(required SOURCES KERNEL_NAME BLOCK_DIM)
    if("${K_${required}}" STREQUAL "")
      message(FATAL_ERROR "qel_add_kernel(${target}): ${required} is required")
    endif()
  endforeach()
  if("${K_CASE_NAME}" STREQUAL "")
    set(K_CASE_NAME ${target})
  endif()
  if("${K_BIN_NAME}" STREQUAL "")
    set(K_BIN_NAME ${K_CASE_NAME})
  endif()
  if("${K_MAGIC}" STREQUAL "")
    set(K_MAGIC RT_DEV_BINARY_MAGIC_ELF_AIVEC)
  endif()
  if(NOT DEFINED K_INTERCORE_SYNC)
    set(K_INTERCORE_SYNC 0)
  endif()
  if("${K_CORE_TYPE}" STREQUAL "")
    set(K_CORE_TYPE AiCore)
  endif()
  if("${K_OUTPUT_DIRECTORY}" STREQUAL "")
    set(K_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/kernel_meta)
  endif()

  _qel_kernel_check_word(KERNEL_NAME "${K_KERNEL_NAME}" "^[A-Za-z_][A-Za-z0-9_]*$")
  _qel_kernel_check_word(CASE_NAME "${K_CASE_NAME}" "^[A-Za-z0-9_][A-Za-z0-9_.+-]*$")
  _qel_kernel_check_word(BIN_NAME "${K_BIN_NAME}" "^[A-Za-z0-9_][A-Za-z0-9_.+-]*$")
  _qel_kernel_check_word(MAGIC "${K_MAGIC}" "^[A-Za-z0-9_]+$")
  _qel_kernel_check_word(CORE_TYPE "${K_CORE_TYPE}" "^[A-Za-z0-9_]+$")
  _qel_kernel_check_number(BLOCK_DIM "${K_BLOCK_DIM}")
  if(K_BLOCK_DIM EQUAL 0)
    message(FATAL_ERROR "qel_add_kernel(${target}): BLOCK_DIM must be at least 1")
  endif()
  if(NOT K_INTERCORE_SYNC MATCHES "^[01]$")
    message(FATAL_ERROR "qel_add_kernel(${target}): INTERCORE_SYNC must be 0 or 1, not '${K_INTERCORE_SYNC}'")
  endif()
  if(NOT "${K_SANITIZE}" STREQUAL "" AND NOT K_SANITIZE MATCHES "^(address|thread)$")
    message(FATAL_ERROR "qel_add_kernel(${target}): SANITIZE takes address or thread, not '${K_SANITIZE}'")
  endif()
  if(K_SANITIZE STREQUAL "thread" AND QEL_SANITIZE)
    message(FATAL_ERROR "qel_add_kernel(${target}): SANITIZE thread cannot be built into a QEL_SANITIZE build, "
                        "whose kernels carry AddressSanitizer (the two sanitizers do not mix in one process)")
  endif()
  list(LENGTH K_WORKSPACE_SIZES workspaceCount)
  if(workspaceCount GREATER 127)
    message(FATAL_ERROR "qel_add_kernel(${target}): at most 127 workspaces, not ${workspaceCount}")
  endif()
  foreach(size IN LISTS K_WORKSPACE_SIZES)
    _qel_kernel_check_number(WORKSPACE_SIZES "${size}")
    if(size EQUAL 0)
      message(FATAL_ERROR "qel_add_kernel(${target}): a workspace of 0 bytes")
    endif()
  endforeach()

  # A module library: a shared object that nothing links against, and that CMake gives no soname.
  add_library(${target} MODULE ${K_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".o"
    OUTPUT_NAME ${K_BIN_NAME}
    LIBRARY_OUTPUT_DIRECTORY "$<1:${K_OUTPUT_DIRECTORY}>"
    POSITION_INDEPENDENT_CODE ON
    CXX_STANDARD 17
    CXX_STANDARD_REQUIRED ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    NO_SONAME ON
    QEL_KERNEL_DESCRIPTOR ${K_OUTPUT_DIRECTORY}/${K_CASE_NAME}.json)
  # After the build type's flags, so that it holds whatever they say (RelWithDebInfo's -g too).
  if(K_NO_DEBUG_INFO)
    target_compile_options(${target} PRIVATE -g0)
  else()
    # GCC folds kernels of identical code into one another (-fipa-icf) and the folded copy keeps no
    # line of its own: each kernel keeps its code and its lines.
    target_compile_options(${target} PRIVATE -g $<$<CXX_COMPILER_ID:GNU>:-fno-ipa-icf>)
  endif()
  if(NOT "${K_SANITIZE}" STREQUAL "")
    # The object only names the sanitizer's runtime (GCC: a needed libasan.so or libtsan.so; clang:
    # undefined symbols); the device program brings it. Frame pointers keep the sanitizer's stacks
    # whole.
    target_compile_options(${target} PRIVATE -fsanitize=${K_SANITIZE} -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${K_SANITIZE})
    set_target_properties(${target} PROPERTIES QEL_KERNEL_SANITIZE ${K_SANITIZE})
  endif()
  if(TARGET qel_sim_sdk)
    target_link_libraries(${target} PRIVATE qel_sim_sdk)
  elseif(TARGET qel_profiling::qel_sim_sdk)
    target_link_libraries(${target} PRIVATE qel_profiling::qel_sim_sdk)
  else()
    if(NOT QEL_SIM_SDK_INCLUDE_DIR)
      set(QEL_SIM_SDK_INCLUDE_DIR "${_QEL_KERNEL_MODULE_DIR}/../sdk/include")
    endif()
    if(NOT EXISTS "${QEL_SIM_SDK_INCLUDE_DIR}/qel_sim/kernel.h")
      message(FATAL_ERROR "qel_add_kernel(${target}): the kernel SDK (qel_sim/kernel.h) was not found; "
                          "set QEL_SIM_SDK_INCLUDE_DIR")
    endif()
    target_include_directories(${target} PRIVATE "${QEL_SIM_SDK_INCLUDE_DIR}")
  endif()

  if(NOT K_UNDECLARED AND CMAKE_NM)
    list(JOIN K_SOURCES "|" sources)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJECT=$<TARGET_FILE:${target}> -DKERNEL=${K_KERNEL_NAME}
              -DTARGET=${target} "-DSOURCES=${sources}" -P ${_QEL_KERNEL_MODULE_DIR}/QelKernelCheck.cmake
      VERBATIM)
  endif()

  # The descriptor, one key per line, in the layout the launch layer's line scanner reads: the
  # object's name before its suffix, and the workspace block as a count line, a "size" line
  # opening the list without a blank before "[", then one size per line.
  set(json "{\n")
  string(APPEND json "    \"binFileName\": \"${K_BIN_NAME}\",\n")
  string(APPEND json "    \"binFileSuffix\": \".o\",\n")
  string(APPEND json "    \"blockDim\": ${K_BLOCK_DIM},\n")
  string(APPEND json "    \"coreType\": \"${K_CORE_TYPE}\",\n")
  string(APPEND json "    \"intercoreSync\": ${K_INTERCORE_SYNC},\n")
  string(APPEND json "    \"kernelName\": \"${K_KERNEL_NAME}\",\n")
  string(APPEND json "    \"magic\": \"${K_MAGIC}\",\n")
  string(APPEND json "    \"workspace\": {\n")
  string(APPEND json "        \"num\": ${workspaceCount},\n")
  string(APPEND json "        \"size\":[\n")
  set(index 0)
  foreach(size IN LISTS K_WORKSPACE_SIZES)
    math(EXPR index "${index} + 1")
    if(index LESS workspaceCount)
      string(APPEND json "            ${size},\n")
    else()
      string(APPEND json "            ${size}\n")
    endif()
  endforeach()
  string(APPEND json "        ]\n")
  string(APPEND json "    }\n")
  string(APPEND json "}\n")
  file(GENERATE OUTPUT ${K_OUTPUT_DIRECTORY}/${K_CASE_NAME}.json CONTENT "${json}")
endfunction()
