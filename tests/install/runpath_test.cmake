# Every ELF file of the build tree (programs, shared libraries, kernel objects) has a run path
# (RUNPATH or RPATH) of absolute or $ORIGIN-based entries only: an empty or relative entry makes
# the dynamic loader search the current directory, or a directory relative to it, for the
# libraries a program loads. Variables: READELF (the toolchain's readelf), BUILD_DIR.
cmake_minimum_required(VERSION 3.25)

file(GLOB_RECURSE candidates LIST_DIRECTORIES false ${BUILD_DIR}/*)
set(checked 0)
set(bad)
foreach(path IN LISTS candidates)
  # Build system files, test output and the install test's own consumer project are not this
  # build's products.
  if(path MATCHES "/CMakeFiles/|/Testing/|/tests/install/work/|\\.(cmake|txt|json|cfg|bin|data|log|py|a)$")
    continue()
  endif()
  if(IS_SYMLINK ${path})
    continue()
  endif()
  file(READ ${path} magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  execute_process(COMMAND ${READELF} -d ${path} RESULT_VARIABLE status OUTPUT_VARIABLE dynamic ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    # Relocatable objects have no dynamic section; readelf says so and succeeds. Anything else is
    # a file that cannot be checked.
    list(APPEND bad "${path}: readelf failed: ${err}")
    continue()
  endif()
  string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^.*\\[([^]]*)\\]$" "\\1" value "${entry}")
    if(value STREQUAL "" OR value MATCHES "(^:|::|:$)")
      list(APPEND bad "${path}: empty run path entry in [${value}]")
      continue()
    endif()
    string(REPLACE ":" ";" parts "${value}")
    foreach(part IN LISTS parts)
      if(NOT part MATCHES "^/" AND NOT part MATCHES "^\\$(ORIGIN|{ORIGIN})(/|$)")
        list(APPEND bad "${path}: relative run path entry ${part} in [${value}]")
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no ELF file found under ${BUILD_DIR}")
endif()
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "${checked} ELF files checked")
