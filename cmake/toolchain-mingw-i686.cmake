# Cross-compiles for 32-bit Windows with Debian's MinGW-w64 (the -posix
# variant, whose libstdc++ has std::thread), linking the runtime statically so
# that a program is one .exe. Programs run here under Wine.
#
# The static Windows libraries (SDL2, FreeType, SDL2_image, SDL2_ttf, Boost,
# libcrypto) come from scripts/build-windows-deps; their prefix is taken from
# AUS_WINDOWS_DEPS_PREFIX (cache or environment), else from the cache's
# "current" link.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(aus_mingw_triplet i686-w64-mingw32)
set(CMAKE_C_COMPILER ${aus_mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${aus_mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${aus_mingw_triplet}-windres)
set(CMAKE_AR ${aus_mingw_triplet}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${aus_mingw_triplet}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

if(NOT AUS_WINDOWS_DEPS_PREFIX)
  if(DEFINED ENV{AUS_WINDOWS_DEPS_PREFIX})
    set(AUS_WINDOWS_DEPS_PREFIX "$ENV{AUS_WINDOWS_DEPS_PREFIX}")
  elseif(DEFINED ENV{AUS_WINDOWS_DEPS})
    set(AUS_WINDOWS_DEPS_PREFIX "$ENV{AUS_WINDOWS_DEPS}/current")
  else()
    set(AUS_WINDOWS_DEPS_PREFIX "/var/cache/aus-windows-deps/current")
  endif()
endif()
set(AUS_WINDOWS_DEPS_PREFIX "${AUS_WINDOWS_DEPS_PREFIX}" CACHE PATH
    "Prefix of the static Windows libraries built by scripts/build-windows-deps")

set(CMAKE_FIND_ROOT_PATH /usr/${aus_mingw_triplet} ${AUS_WINDOWS_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run the Windows programs under Wine, in a prefix of their own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/run-under-wine)
