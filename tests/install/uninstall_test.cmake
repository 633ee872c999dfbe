# The uninstall target against an installation into a private prefix:
#   - it removes every file that install_manifest.txt lists, and the project's own folders;
#   - a file that the installation did not put there survives, in a folder of the project's own
#     too (that folder stays, with its empty subfolders gone), and so do shared folders such as bin/;
#   - run again, it removes nothing and succeeds;
#   - an installation with DESTDIR is removed with the same DESTDIR;
#   - without a manifest it fails and says why.
# Variables: BUILD_DIR, SCRIPT (cmake/Uninstall.cmake), WORK_DIR, DOCDIR, LIBDIR, INCLUDEDIR.
cmake_minimum_required(VERSION 3.25)

function(run what)
  cmake_parse_arguments(PARSE_ARGV 1 STEP "" "OUTPUT" "COMMAND")
  execute_process(COMMAND ${STEP_COMMAND} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  if(STEP_OUTPUT)
    set(${STEP_OUTPUT} "${out}${err}" PARENT_SCOPE)
  endif()
endfunction()

# The files (and links) left under a folder, relative to it.
function(files_under dir out)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run("install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(STRINGS ${BUILD_DIR}/install_manifest.txt installed)
list(LENGTH installed count)
if(count LESS 20)
  message(FATAL_ERROR "the manifest lists ${count} files:\n${installed}")
endif()

file(WRITE ${prefix}/bin/users-own-tool "not installed by qel_profiling\n")
file(WRITE ${prefix}/${DOCDIR}/my-notes.txt "the user's notes beside the installed docs\n")

run("the uninstall target" COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target uninstall OUTPUT out)
if(NOT out MATCHES "removed ${count} of the ${count} files")
  message(FATAL_ERROR "the uninstall target did not remove the ${count} listed files:\n${out}")
endif()
files_under(${prefix} left)
if(NOT left STREQUAL "bin/users-own-tool;${DOCDIR}/my-notes.txt")
  message(FATAL_ERROR "after uninstalling, the prefix holds [${left}]; expected only the user's two files")
endif()
foreach(gone ${LIBDIR}/cmake/qel_profiling ${LIBDIR}/qel_profiling ${INCLUDEDIR}/qel_platform ${INCLUDEDIR}/qel_sim
    ${DOCDIR}/docs ${DOCDIR}/examples)
  if(EXISTS ${prefix}/${gone})
    message(FATAL_ERROR "the uninstall target left the folder ${gone}")
  endif()
endforeach()
foreach(kept bin ${LIBDIR})
  if(NOT IS_DIRECTORY ${prefix}/${kept})
    message(FATAL_ERROR "the uninstall target removed the shared folder ${kept}")
  endif()
endforeach()

run("the uninstall target, again" COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target uninstall OUTPUT out)
if(NOT out MATCHES "removed 0 of the ${count} files that [^\n]* lists \\(${count} were not there\\)")
  message(FATAL_ERROR "a second uninstall:\n${out}")
endif()

# DESTDIR: the manifest names the files without it, as the prefix sees them.
set(ENV{DESTDIR} ${WORK_DIR}/stage)
run("install with DESTDIR" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /opt/qel-uninstall-test)
files_under(${WORK_DIR}/stage staged)
if(NOT staged)
  message(FATAL_ERROR "the installation with DESTDIR wrote nothing into ${WORK_DIR}/stage")
endif()
run("the uninstall target with the same DESTDIR" COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target uninstall)
unset(ENV{DESTDIR})
files_under(${WORK_DIR}/stage staged)
if(staged)
  message(FATAL_ERROR "the uninstall target left [${staged}] of the DESTDIR installation")
endif()
if(EXISTS ${WORK_DIR}/stage/opt/qel-uninstall-test/${LIBDIR}/cmake/qel_profiling)
  message(FATAL_ERROR "the uninstall target left the package's folder of the DESTDIR installation")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -DQEL_MANIFEST=${WORK_DIR}/no-manifest.txt -DQEL_OWN_DIRS=x
    -DQEL_CONFIG_FILE=x -P ${SCRIPT}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
# CMake wraps the message's lines.
string(REGEX REPLACE "[ \n]+" " " err "${err}")
if(status EQUAL 0 OR NOT err MATCHES "no-manifest.txt does not exist: nothing was installed from this build tree")
  message(FATAL_ERROR "uninstalling without a manifest: status ${status}\n${out}\n${err}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
