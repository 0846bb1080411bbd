#!/usr/bin/env bash
# Builds Qt 6.4.2 for Windows x86-64 (Core, Gui, Widgets, Network, SerialPort)
# with Debian's MinGW-w64 (posix threads) against Debian's host Qt 6.4.2 tools,
# where the prebuilt copy (../shared/qt-mingw/qt-6.4.2-mingw64.tar.xz) is not
# at hand: scripts/test-windows-app.sh runs it then. About an hour on two
# cores. The recipe of the prebuilt copy: qtbase from Debian's qt6-base
# 6.4.2+dfsg-10 source package, qtserialport from its 6.4.2 release source;
# release, shared libraries; no OpenGL (nor dynamic GL), Vulkan, D-Bus, SQL,
# ICU, OpenSSL, JPEG, tablet input (Debian's source leaves out the Wintab
# header the Windows platform plugin would need); bundled zlib, pcre2,
# harfbuzz, freetype, libpng, double-conversion, md4c.
#   bash scripts/build-qt-mingw.sh SRC_DIR PREFIX
set -euo pipefail
src=$1
prefix=$2
jobs=${JOBS:-$(nproc)}
shared=${VESSARO_SHARED:-$(cd "$(dirname "$0")/.." && pwd)/../shared}/qt-mingw
mkdir -p "$src"
src=$(cd "$src" && pwd)

if [[ ! -d $src/qtbase-everywhere-src-6.4.2 ]]; then
    # Debian's source package: needs a deb-src line for the archive apt uses.
    if [[ -z $(apt-cache showsrc qt6-base 2>/dev/null) ]]; then
        sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
            >/etc/apt/sources.list.d/qt-mingw-src.sources
        apt-get update -qq
    fi
    (cd "$src" && apt-get source --download-only qt6-base=6.4.2+dfsg-10 >/dev/null &&
        tar xf qt6-base_6.4.2+dfsg.orig.tar.xz)
fi
if [[ ! -d $src/qtserialport ]]; then
    if [[ -f $shared/qtserialport-6.4.2.tar.xz ]]; then
        tar -xJf "$shared/qtserialport-6.4.2.tar.xz" -C "$src"
    else
        curl -fsSL https://download.qt.io/archive/qt/6.4/6.4.2/submodules/qtserialport-everywhere-src-6.4.2.tar.xz |
            tar -xJ -C "$src"
        mv "$src/qtserialport-everywhere-src-6.4.2" "$src/qtserialport"
    fi
fi

tc=$src/mingw.cmake
cat >"$tc" <<'TC'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TC
host=(-DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake)
cmake -S "$src/qtbase-everywhere-src-6.4.2" -B "$src/build-qtbase" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$tc" "${host[@]}" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_opengl=OFF -DFEATURE_dbus=OFF -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_icu=OFF -DFEATURE_openssl=OFF \
    -DFEATURE_vulkan=OFF -DFEATURE_jpeg=OFF -DFEATURE_sql_sqlite=OFF -DFEATURE_tabletevent=OFF \
    -DFEATURE_dynamicgl=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_png=OFF -DFEATURE_system_doubleconversion=OFF \
    -DFEATURE_system_libb2=OFF -DFEATURE_system_md4c=OFF >"$src/qtbase-configure.log" 2>&1
cmake --build "$src/build-qtbase" -j"$jobs" >"$src/qtbase-build.log" 2>&1
cmake --install "$src/build-qtbase" >"$src/qtbase-install.log" 2>&1
"$prefix/bin/qt-cmake" -S "$src/qtserialport" -B "$src/build-serialport" -G Ninja "${host[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF >"$src/serialport-configure.log" 2>&1
cmake --build "$src/build-serialport" -j"$jobs" >"$src/serialport-build.log" 2>&1
cmake --install "$src/build-serialport" >"$src/serialport-install.log" 2>&1
echo "Qt for MinGW installed in $prefix"
