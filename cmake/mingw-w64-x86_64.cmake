# Cross-compiling for 64-bit Windows with Debian's mingw-w64, posix thread model (GCC 12's win32
# model has no std::thread or std::mutex). Used by the windows preset and, with the same
# settings, by scripts/windows-deps.sh for every library it builds.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PXL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PXL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PXL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_ASM_COMPILER ${PXL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_RC_COMPILER ${PXL_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${PXL_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${PXL_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# The prefix of cross-built libraries: -DPXL_WINDOWS_PREFIX, else the environment's, else the one
# scripts/windows-deps.sh built last on this machine.
if(NOT PXL_WINDOWS_PREFIX)
  if(DEFINED ENV{PXL_WINDOWS_PREFIX} AND NOT "$ENV{PXL_WINDOWS_PREFIX}" STREQUAL "")
    set(PXL_WINDOWS_PREFIX "$ENV{PXL_WINDOWS_PREFIX}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(PXL_WINDOWS_PREFIX "$ENV{XDG_CACHE_HOME}/pictrel-windows-deps/current")
  else()
    set(PXL_WINDOWS_PREFIX "$ENV{HOME}/.cache/pictrel-windows-deps/current")
  endif()
endif()
get_filename_component(PXL_WINDOWS_PREFIX "${PXL_WINDOWS_PREFIX}" REALPATH)
set(PXL_WINDOWS_PREFIX "${PXL_WINDOWS_PREFIX}" CACHE PATH "Prefix of the cross-built Windows libraries")
# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PXL_WINDOWS_PREFIX)

# Libraries, headers and CMake packages only from the prefix and mingw's own sysroot; programs
# (nasm, python3, gzip) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${PXL_WINDOWS_PREFIX}" /usr/${PXL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the prefix's .pc files and none of the build machine's, with the private
# libraries of each (everything is linked statically).
set(ENV{PKG_CONFIG_LIBDIR} "${PXL_WINDOWS_PREFIX}/lib/pkgconfig:${PXL_WINDOWS_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
set(PKG_CONFIG_ARGN --static CACHE STRING "Arguments pkg-config gets before the module names")

# One self-contained .exe: libgcc, libstdc++ and winpthread linked in, no DLL but Windows' own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Loaded after CMake's Windows-GNU platform file, which would prefer the DLL import libraries.
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static-rules.cmake")
