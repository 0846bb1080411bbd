# The Windows programs with everything they load, in the installed tree and
# so in the ZIP: the Qt DLLs, the MinGW runtime DLLs, and the Qt plugins the
# window needs (the platform plugins, the styles, the image formats). None of
# it is listed by hand: the plugins are those Qt's CMake package names for
# Gui and Widgets, of those three kinds; the DLLs are what the programs and
# those plugins import, read from their PE import tables (objdump) by
# file(GET_RUNTIME_DEPENDENCIES) at install time and looked up in Qt's bin
# folder and MinGW's runtime folders (cmake/windows-runtime-dlls.cmake).
# What is found among Wine's own DLLs is part of Windows and stays out.
#
# Included from CMakeLists.txt for WIN32 builds, after the programs.

set(VESSARO_WINDOWS_PLUGIN_TYPES platforms styles imageformats)

set(plugin_files "")
foreach(module Gui Widgets)
  get_target_property(module_plugins Qt6::${module} _qt_plugins)
  foreach(plugin IN LISTS module_plugins)
    if(NOT TARGET Qt6::${plugin})
      continue()
    endif()
    get_target_property(type Qt6::${plugin} QT_PLUGIN_TYPE)
    if(type IN_LIST VESSARO_WINDOWS_PLUGIN_TYPES)
      install(IMPORTED_RUNTIME_ARTIFACTS Qt6::${plugin}
              LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR}/${type}
              RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}/${type})
      list(APPEND plugin_files "$<TARGET_FILE:Qt6::${plugin}>")
    endif()
  endforeach()
endforeach()

get_property(programs GLOBAL PROPERTY VESSARO_PROGRAMS)
set(program_files "")
foreach(program IN LISTS programs)
  list(APPEND program_files "$<TARGET_FILE:${program}>")
endforeach()

get_target_property(qt_core_dll Qt6::Core IMPORTED_LOCATION_RELEASE)
get_filename_component(qt_bin "${qt_core_dll}" DIRECTORY)
# The MinGW runtime: libstdc++ and libgcc beside the compiler, winpthread in
# the sysroot.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(gcc_runtime "${libstdcxx}" DIRECTORY)
if(CMAKE_HOST_WIN32)
  file(TO_CMAKE_PATH "$ENV{SystemRoot}/System32" system_dlls)
else()
  set(system_dlls /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
endif()
set(VESSARO_WINDOWS_SYSTEM_DLLS "${system_dlls}" CACHE PATH
    "A folder with Windows' own DLLs (Wine's), to tell them from the ones the package must carry")

# A cross-build names the PE reader (cmake/mingw-w64-x86_64.cmake); on
# Windows CMake's own default serves.
set(forward_tools "")
foreach(setting PLATFORM TOOL COMMAND)
  if(CMAKE_GET_RUNTIME_DEPENDENCIES_${setting})
    string(APPEND forward_tools
           "  set(CMAKE_GET_RUNTIME_DEPENDENCIES_${setting} \"${CMAKE_GET_RUNTIME_DEPENDENCIES_${setting}}\")\n")
  endif()
endforeach()

install(CODE "
  cmake_policy(VERSION 3.25)
  set(VESSARO_DLL_EXECUTABLES \"${program_files}\")
  set(VESSARO_DLL_MODULES \"${plugin_files}\")
  set(VESSARO_DLL_FOLDERS \"${qt_bin};${gcc_runtime};${CMAKE_FIND_ROOT_PATH}/lib;${CMAKE_FIND_ROOT_PATH}/bin\")
  set(VESSARO_DLL_SYSTEM \"${VESSARO_WINDOWS_SYSTEM_DLLS}\")
  set(VESSARO_DLL_DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
${forward_tools}  include(\"${CMAKE_CURRENT_LIST_DIR}/windows-runtime-dlls.cmake\")
")

# Qt looks for its plugins beside the program (bin/platforms, ...); a
# qt.conf says so, so a Qt installed elsewhere on the machine is never asked.
file(WRITE ${PROJECT_BINARY_DIR}/qt.conf "[Paths]\nPlugins = .\n")
install(FILES ${PROJECT_BINARY_DIR}/qt.conf DESTINATION ${CMAKE_INSTALL_BINDIR})
