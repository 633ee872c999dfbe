# Run paths of the project's programs and shared libraries.
#
# CMake links the build tree with absolute run paths and, for targets that are installed, pads them
# with empty entries (":::") so that the install step can write the installed run path into the
# same bytes. The dynamic loader reads an empty entry as the current directory: run_kernel, started
# in a case directory, would load libc or libstdc++ from a file placed there. So every program and
# shared library is linked once with a run path relative to its own place ($ORIGIN), which is right
# in the build tree and in the installed tree alike and needs no rewriting:
#   - shared libraries find their siblings in their own directory: $ORIGIN;
#   - programs find the libraries from their output directory in the build tree and, when the
#     installed layout differs from bin/ and lib/, from the installed bin directory as well.
# Kernel objects (MODULE libraries) need no run path: they link against nothing of the project.

function(_qel_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _qel_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Gives every executable and shared library defined under the top directory its $ORIGIN run path.
function(qel_apply_origin_runpaths)
  file(RELATIVE_PATH install_bin_to_lib /qel_root/${CMAKE_INSTALL_BINDIR} /qel_root/${CMAKE_INSTALL_LIBDIR})
  _qel_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    # A program that loads nothing of the project's asks for no run path (QEL_NO_RUNPATH).
    get_target_property(no_runpath ${target} QEL_NO_RUNPATH)
    if(no_runpath)
      continue()
    endif()
    if(type STREQUAL "SHARED_LIBRARY")
      set(runpath "$ORIGIN")
    elseif(type STREQUAL "EXECUTABLE")
      get_target_property(out_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
      if(NOT out_dir)
        get_target_property(out_dir ${target} BINARY_DIR)
      endif()
      file(RELATIVE_PATH build_to_lib ${out_dir} ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
      set(runpath "$ORIGIN/${build_to_lib}")
      if(NOT build_to_lib STREQUAL install_bin_to_lib)
        list(APPEND runpath "$ORIGIN/${install_bin_to_lib}")
      endif()
    else()
      continue()
    endif()
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${runpath}")
  endforeach()
endfunction()
