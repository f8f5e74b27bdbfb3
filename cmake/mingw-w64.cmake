# Cross-build for Windows x86-64 with mingw-w64 (posix thread model: std::thread needs it).
# The static dependencies live in one prefix built by scripts/windows/deps; pass it as
# -DCARRIVO_WIN_PREFIX=<dir> (or the environment variable of the same name).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CARRIVO_MINGW x86_64-w64-mingw32)
# Called by name: installing the win32 variant switches the default alternative.
set(CMAKE_C_COMPILER ${CARRIVO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CARRIVO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${CARRIVO_MINGW}-windres)
set(CMAKE_AR ${CARRIVO_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${CARRIVO_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT CARRIVO_WIN_PREFIX AND DEFINED ENV{CARRIVO_WIN_PREFIX})
  set(CARRIVO_WIN_PREFIX $ENV{CARRIVO_WIN_PREFIX})
endif()
# try_compile projects inherit the toolchain file but not the cache: hand the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CARRIVO_WIN_PREFIX)

# Only the mingw sysroot and the cross prefix are searched: the host's /usr/include and /usr/lib
# must never reach a Windows compile.
set(CMAKE_FIND_ROOT_PATH /usr/${CARRIVO_MINGW} ${CARRIVO_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(CARRIVO_WIN_PREFIX)
  set(CMAKE_PREFIX_PATH ${CARRIVO_WIN_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} ${CARRIVO_WIN_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# A self-contained exe: no libstdc++/winpthread DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests (gtest_discover_tests, ctest) run the exe under wine, in a headless prefix of their own,
# with the Windows git of scripts/windows/git (-DCARRIVO_WIN_GIT=<dir>) on their PATH.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run --prefix
                                   ${CMAKE_BINARY_DIR}/wine)
if(CARRIVO_WIN_GIT)
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR --path ${CARRIVO_WIN_GIT}/bin)
endif()
