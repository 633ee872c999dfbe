# QEL_PYTHON_WITH_NUMPY: the interpreter for the Python module's tests and for its installation, one
# that has numpy and pytest. CMake's own search takes the first python3 it meets, which may be one
# without them (a pyenv shim early on PATH), so each candidate is asked: the cache variable when the
# user set it, the interpreter find_package(Python3) found, Debian's /usr/bin/python3, then every
# python3 on PATH. Empty when none has both; the tests then fail and say what to install.
include_guard(GLOBAL)

find_package(Python3 3.9 COMPONENTS Interpreter)
if(NOT QEL_PYTHON_WITH_NUMPY)
  set(QEL_PYTHON_CANDIDATES ${Python3_EXECUTABLE} /usr/bin/python3)
  string(REPLACE ":" ";" qel_path_dirs "$ENV{PATH}")
  foreach(dir IN LISTS qel_path_dirs)
    if(EXISTS "${dir}/python3")
      list(APPEND QEL_PYTHON_CANDIDATES "${dir}/python3")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES QEL_PYTHON_CANDIDATES)
  foreach(candidate IN LISTS QEL_PYTHON_CANDIDATES)
    if(NOT EXISTS "${candidate}")
      continue()
    endif()
    execute_process(COMMAND "${candidate}" -c "import numpy, pytest"
      RESULT_VARIABLE qel_status OUTPUT_QUIET ERROR_QUIET)
    if(qel_status EQUAL 0)
      set(QEL_PYTHON_WITH_NUMPY "${candidate}" CACHE FILEPATH
        "Python interpreter with numpy and pytest, for the Python module's tests and installation")
      message(STATUS "Python for the module's tests: ${candidate}")
      break()
    endif()
  endforeach()
  if(NOT QEL_PYTHON_WITH_NUMPY)
    message(WARNING "No Python with numpy and pytest among ${QEL_PYTHON_CANDIDATES}: the Python module's "
                    "tests will fail until python3-numpy and python3-pytest are installed")
  endif()
endif()
