# Install-time part of cmake/windows-deploy.cmake: copies the DLLs that the
# programs and plugins import, directly or through each other, into the
# programs' folder. Windows matches DLL names without regard to case and
# CMake reports them in lower case, while the files here keep theirs
# (Qt6Core.dll): a name is looked up in the folders case-insensitively.
file(GET_RUNTIME_DEPENDENCIES
     EXECUTABLES ${VESSARO_DLL_EXECUTABLES}
     MODULES ${VESSARO_DLL_MODULES}
     DIRECTORIES ${VESSARO_DLL_FOLDERS} ${VESSARO_DLL_SYSTEM}
     PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
     RESOLVED_DEPENDENCIES_VAR resolved
     UNRESOLVED_DEPENDENCIES_VAR unresolved)

# Files by lower-case name, in the order of the folders.
set(known "")
foreach(folder IN LISTS VESSARO_DLL_FOLDERS)
  file(GLOB dlls LIST_DIRECTORIES false "${folder}/*.dll" "${folder}/*.DLL")
  foreach(dll IN LISTS dlls)
    get_filename_component(name "${dll}" NAME)
    string(TOLOWER "${name}" lower)
    if(NOT DEFINED "file_${lower}")
      set("file_${lower}" "${dll}")
    endif()
  endforeach()
endforeach()

set(carried "")
set(pending ${unresolved})
foreach(dll IN LISTS resolved)
  if(NOT dll MATCHES "^${VESSARO_DLL_SYSTEM}/")
    list(APPEND carried "${dll}")
  endif()
endforeach()
# A DLL found case-insensitively may itself import more; those are followed
# until nothing new turns up.
set(seen "")
while(pending)
  set(next "")
  foreach(name IN LISTS pending)
    string(TOLOWER "${name}" lower)
    if(lower IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${lower}")
    if(NOT DEFINED "file_${lower}")
      message(FATAL_ERROR "The Windows package needs ${name}, which is in none of: ${VESSARO_DLL_FOLDERS}")
    endif()
    set(dll "${file_${lower}}")
    list(APPEND carried "${dll}")
    file(GET_RUNTIME_DEPENDENCIES
         LIBRARIES "${dll}"
         DIRECTORIES ${VESSARO_DLL_FOLDERS} ${VESSARO_DLL_SYSTEM}
         PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
         RESOLVED_DEPENDENCIES_VAR more_resolved
         UNRESOLVED_DEPENDENCIES_VAR more_unresolved)
    foreach(more IN LISTS more_resolved)
      if(NOT more MATCHES "^${VESSARO_DLL_SYSTEM}/")
        list(APPEND carried "${more}")
      endif()
    endforeach()
    list(APPEND next ${more_unresolved})
  endforeach()
  set(pending ${next})
endwhile()

list(REMOVE_DUPLICATES carried)
list(SORT carried)
foreach(dll IN LISTS carried)
  file(INSTALL "${dll}" DESTINATION "${VESSARO_DLL_DESTINATION}" FOLLOW_SYMLINK_CHAIN)
endforeach()
