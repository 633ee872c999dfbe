# The uninstall target's script: removes every file that install_manifest.txt lists (the last
# `cmake --install` of the build tree writes it, with the prefix --prefix gave; an installation
# made with DESTDIR is removed with the same DESTDIR, which the manifest does not record), then
# each of the project's own folders that is left without files. Folders shared with other software
# (bin/, lib/, lib/pkgconfig/, ...) stay, and so does any file the installation did not put there.
# Variables: QEL_MANIFEST (the manifest), QEL_OWN_DIRS (the project's own folders relative to the
# prefix, separated by "|") and QEL_CONFIG_FILE (the package configuration file relative to the
# prefix: the manifest's entry for it tells the prefix the installation used).
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${QEL_MANIFEST}")
  message(FATAL_ERROR "uninstall: ${QEL_MANIFEST} does not exist: nothing was installed from this "
                      "build tree (cmake --install writes it)")
endif()
file(STRINGS "${QEL_MANIFEST}" listed_paths)
set(installed)
foreach(path IN LISTS listed_paths)
  list(APPEND installed "$ENV{DESTDIR}${path}")
endforeach()

set(prefix "")
set(removed 0)
set(gone 0)
foreach(path IN LISTS installed)
  if(path MATCHES "^(.*)/${QEL_CONFIG_FILE}$")
    set(prefix "${CMAKE_MATCH_1}")
  endif()
  if(IS_SYMLINK "${path}" OR (EXISTS "${path}" AND NOT IS_DIRECTORY "${path}"))
    file(REMOVE "${path}")
    math(EXPR removed "${removed} + 1")
  elseif(IS_DIRECTORY "${path}")
    message(STATUS "uninstall: kept ${path}: a folder, not a file of the installation")
  else()
    math(EXPR gone "${gone} + 1")
  endif()
endforeach()
list(LENGTH installed listed)
message(STATUS "uninstall: removed ${removed} of the ${listed} files that ${QEL_MANIFEST} lists"
               " (${gone} were not there)")

if(prefix STREQUAL "")
  message(STATUS "uninstall: the manifest lists no ${QEL_CONFIG_FILE}, so the project's folders are left as they are")
  return()
endif()
string(REPLACE "|" ";" own_dirs "${QEL_OWN_DIRS}")
foreach(dir IN LISTS own_dirs)
  set(full "${prefix}/${dir}")
  if(NOT IS_DIRECTORY "${full}" OR IS_SYMLINK "${full}")
    continue()
  endif()
  file(GLOB_RECURSE left LIST_DIRECTORIES false "${full}/*")
  if(NOT left)
    file(REMOVE_RECURSE "${full}")
    continue()
  endif()
  list(LENGTH left count)
  message(STATUS "uninstall: kept ${full}: it holds ${count} files that the installation did not put there")
  # Its folders that are empty now go, each before the folder that holds it (a longer path sorts
  # after its parent, so the reversed order visits children first).
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${full}/*")
  list(SORT entries)
  list(REVERSE entries)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
      file(GLOB inside "${entry}/*")
      if(NOT inside)
        file(REMOVE_RECURSE "${entry}")
      endif()
    endif()
  endforeach()
endforeach()
