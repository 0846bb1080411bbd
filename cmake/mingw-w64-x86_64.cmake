# Cross-building for 64-bit Windows with Debian's MinGW-w64 compilers, the
# -posix flavour (std::thread and std::mutex need its threads model). Tests
# run under Wine through CTest.
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64-x86_64.cmake ...
# Two kinds of tree use it: the portable core (no Qt), whose executables are
# linked statically so that Wine finds no DLL missing, and the whole tool
# against a Qt cross-built for MinGW (VESSARO_MINGW_SHARED_RUNTIME=ON), whose
# executables load the same libstdc++ DLL as Qt's own DLLs do.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Qt for Windows lies outside the MinGW sysroot (CMAKE_PREFIX_PATH names it);
# its host tools (moc, rcc, uic) are the build machine's own (QT_HOST_PATH).
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

if(NOT VESSARO_MINGW_SHARED_RUNTIME)
  # libstdc++, libgcc and winpthread linked in: one self-contained .exe.
  set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
endif()

# Debian's 64-bit Wine; the plain `wine` wrapper wants the 32-bit package too.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()

# install(RUNTIME_DEPENDENCY_SET) reads the DLLs a program imports from its
# PE header, with MinGW's objdump.
set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND ${triple}-objdump)
