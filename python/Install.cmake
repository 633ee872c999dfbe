# Installs the Python package where the system's Python finds it: the first site-packages or
# dist-packages folder on that interpreter's sys.path that lies under the install prefix
# (/usr/local/lib/python3.11/dist-packages/qel_profiling for the prefix /usr/local on Debian). Under
# any other prefix it goes to {libdir}/qel_profiling/python/qel_profiling, and the installation
# prints the line that puts {libdir}/qel_profiling/python on the path. The installed copy of
# _binding.py records the installed library's place relative to the folder that holds the package,
# so the package finds it without QEL_PROFILING_LIBRARY and the installed tree can still move. The
# package's modules (and a py.typed marker, when there is one) are found at install time.
# Everything is decided at install time, because `cmake --install --prefix` may change the prefix
# (file(INSTALL) puts DESTDIR in front by itself).
include(${CMAKE_CURRENT_LIST_DIR}/QelPython.cmake)
set(qel_install_python "${QEL_PYTHON_WITH_NUMPY}")
if(NOT qel_install_python)
  set(qel_install_python "${Python3_EXECUTABLE}")
endif()

install(CODE "
set(qel_python \"${qel_install_python}\")
set(qel_site \"\")
if(qel_python)
  execute_process(COMMAND \"\${qel_python}\" -c \"import sys; print(';'.join(p for p in sys.path if p.endswith(('site-packages', 'dist-packages'))))\"
    OUTPUT_VARIABLE qel_sys_path OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE qel_status)
  if(qel_status EQUAL 0)
    foreach(qel_entry IN LISTS qel_sys_path)
      string(FIND \"\${qel_entry}/\" \"\${CMAKE_INSTALL_PREFIX}/\" qel_at)
      if(qel_at EQUAL 0)
        set(qel_site \"\${qel_entry}\")
        break()
      endif()
    endforeach()
  endif()
endif()
if(qel_site)
  set(qel_module_dir \"\${qel_site}\")
else()
  set(qel_module_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/qel_profiling/python\")
endif()
file(RELATIVE_PATH qel_library \"\${qel_module_dir}\"
  \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_SONAME_FILE_NAME:qel_profiling>\")
# One staging folder per destination: installations into other places may run at the same time.
string(MD5 qel_key \"\$ENV{DESTDIR}\${qel_module_dir}\")
set(qel_staged \"${PROJECT_BINARY_DIR}/python_install/\${qel_key}/qel_profiling\")
file(REMOVE_RECURSE \"\${qel_staged}\")
file(GLOB qel_package_files LIST_DIRECTORIES false
  \"${PROJECT_SOURCE_DIR}/python/qel_profiling/*.py\" \"${PROJECT_SOURCE_DIR}/python/qel_profiling/py.typed\")
foreach(qel_file IN LISTS qel_package_files)
  get_filename_component(qel_file_name \"\${qel_file}\" NAME)
  file(READ \"\${qel_file}\" qel_module)
  if(qel_file_name STREQUAL \"_binding.py\")
    string(REPLACE \"\\n_INSTALLED_LIBRARY = None\\n\" \"\\n_INSTALLED_LIBRARY = \\\"\${qel_library}\\\"\\n\" qel_recorded \"\${qel_module}\")
    if(qel_recorded STREQUAL qel_module)
      message(FATAL_ERROR \"\${qel_file} has no line _INSTALLED_LIBRARY = None to record the library's place in\")
    endif()
    set(qel_module \"\${qel_recorded}\")
  endif()
  file(WRITE \"\${qel_staged}/\${qel_file_name}\" \"\${qel_module}\")
endforeach()
file(GLOB qel_staged_files LIST_DIRECTORIES false \"\${qel_staged}/*\")
file(INSTALL DESTINATION \"\${qel_module_dir}/qel_profiling\" TYPE FILE FILES \${qel_staged_files})
if(NOT qel_site)
  message(STATUS \"The Python package is in \${qel_module_dir}, which \${qel_python} does not search; to use it: \"
    \"export PYTHONPATH=\${qel_module_dir}\\\${PYTHONPATH:+:\\\$PYTHONPATH}\")
endif()
")
