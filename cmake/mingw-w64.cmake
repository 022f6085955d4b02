# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads, for std::thread).
#
#   cmake -S . -B build/windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DGF_WIN_SYSROOT=/path/to/sysroot
#
# GF_WIN_SYSROOT is the prefix holding the Windows builds of Qt, libcurl, OpenSSL,
# GoogleTest and nlohmann/json (scripts/windows-sysroot makes one; scripts/test-windows
# unpacks a packed one). It may also come from the environment.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(GF_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${GF_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GF_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${GF_MINGW_TRIPLE}-windres)

if(NOT GF_WIN_SYSROOT AND DEFINED ENV{GF_WIN_SYSROOT})
  set(GF_WIN_SYSROOT "$ENV{GF_WIN_SYSROOT}")
endif()
if(GF_WIN_SYSROOT)
  get_filename_component(GF_WIN_SYSROOT "${GF_WIN_SYSROOT}" ABSOLUTE)
  set(GF_WIN_SYSROOT "${GF_WIN_SYSROOT}" CACHE PATH "Prefix of the Windows libraries")
  # try_compile projects read the toolchain file again without the cache.
  set(ENV{GF_WIN_SYSROOT} "${GF_WIN_SYSROOT}")
endif()

# Windows headers and libraries come from the mingw root and the sysroot only; programs
# (moc, rcc, uic from the host Qt of the same version) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${GF_MINGW_TRIPLE} ${GF_WIN_SYSROOT})
set(CMAKE_PREFIX_PATH ${GF_WIN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT QT_HOST_PATH)
  set(QT_HOST_PATH /usr CACHE PATH "Host Qt matching the Windows Qt's version")
endif()
if(NOT QT_HOST_PATH_CMAKE_DIR AND EXISTS /usr/lib/x86_64-linux-gnu/cmake/Qt6HostInfo)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
endif()

# The sysroot holds a static libcrypto only.
set(OPENSSL_USE_STATIC_LIBS ON CACHE BOOL "")

# The C++ runtime DLLs the programs need at run time (scripts copy them or put them on
# WINEPATH): libstdc++-6.dll and libgcc_s_seh-1.dll, libwinpthread-1.dll.
file(GLOB GF_MINGW_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${GF_MINGW_TRIPLE}/*-posix)
set(GF_MINGW_RUNTIME_DIRS ${GF_MINGW_GCC_DIRS} /usr/${GF_MINGW_TRIPLE}/lib)
