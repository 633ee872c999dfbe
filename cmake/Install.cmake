# Installation: the library and its header, run_kernel and qel, the platform stand-ins with their
# headers, the kernel SDK, the kernel CMake function, a CMake package (find_package(qel_profiling)), a
# pkg-config file and the Python module. The installed tree is relocatable: nothing in it names the
# prefix it was installed to.
include(CMakePackageConfigHelpers)

set(QEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel_profiling)

set(QEL_INSTALLED_PROGRAMS run_kernel)
if(TARGET qel)
  list(APPEND QEL_INSTALLED_PROGRAMS qel)
endif()
install(TARGETS qel_profiling qel_securec qel_logger qel_sim_runtime qel_sim_sdk ${QEL_INSTALLED_PROGRAMS}
  EXPORT qel_profilingTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The simulated runtime's device program and load probe sit next to the runtime library, where the
# runtime looks for them.
install(TARGETS qel_sim_probe qel_sim_device RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR})
# And the device programs for kernels built with a sanitizer, where they are built.
foreach(program qel_sim_device_asan qel_sim_device_tsan)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()
# So does the module that names kernel code by its source line, where it is built.
if(TARGET qel_sim_source_lines)
  install(TARGETS qel_sim_source_lines LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# The stand-ins' headers go to their own folder, so that they never shadow a real platform's.
foreach(standin securec logger runtime)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/${standin}/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel_platform)
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sdk/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT qel_profilingTargets
  NAMESPACE qel_profiling::
  DESTINATION ${QEL_INSTALL_CMAKEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qel_profilingConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qel_profilingConfig.cmake
  INSTALL_DESTINATION ${QEL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qel_profilingConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/qel_profilingConfig.cmake
  ${PROJECT_BINARY_DIR}/qel_profilingConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/QelKernel.cmake
  ${PROJECT_SOURCE_DIR}/cmake/QelKernelCheck.cmake
  ${PROJECT_SOURCE_DIR}/cmake/QelCaseTest.cmake
  DESTINATION ${QEL_INSTALL_CMAKEDIR})

# pkg-config finds the prefix from the .pc file's own place (${pcfiledir}), so the tree can move.
file(RELATIVE_PATH QEL_PC_PREFIX_FROM_PCFILEDIR
  /qel_root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /qel_root)
string(REGEX REPLACE "/$" "" QEL_PC_PREFIX_FROM_PCFILEDIR "${QEL_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qel_profiling.pc.in ${PROJECT_BINARY_DIR}/qel_profiling.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qel_profiling.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Python module: where the system's Python finds it, knowing where the library is.
include(${PROJECT_SOURCE_DIR}/python/Install.cmake)

# The documentation, for kernel authors who work from an installed prefix: the README and docs/ keep
# their layout, so the README's links into docs/ hold. The examples come as a project of their own
# that builds against this installation (examples/CMakeLists.txt, find_package(qel_profiling)).
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
  FILES_MATCHING PATTERN "*.md")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  PATTERN "__pycache__" EXCLUDE)

# `cmake --build <build> --target uninstall` removes what the last `cmake --install` of this build
# tree installed, as its install_manifest.txt lists it (wherever --prefix or DESTDIR put it), and
# then those folders of the project's own that hold nothing any more.
set(QEL_INSTALL_OWN_DIRS
  ${QEL_INSTALL_CMAKEDIR}
  ${CMAKE_INSTALL_LIBDIR}/qel_profiling
  ${CMAKE_INSTALL_INCLUDEDIR}/qel_platform
  ${CMAKE_INSTALL_INCLUDEDIR}/qel_sim
  ${CMAKE_INSTALL_DOCDIR})
list(JOIN QEL_INSTALL_OWN_DIRS "|" qel_install_own_dirs)
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DQEL_MANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
    "-DQEL_OWN_DIRS=${qel_install_own_dirs}"
    -DQEL_CONFIG_FILE=${QEL_INSTALL_CMAKEDIR}/qel_profilingConfig.cmake
    -P ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
  VERBATIM)
