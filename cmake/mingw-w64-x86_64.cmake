# Cross build for 64-bit Windows with Debian's mingw-w64 (the -posix
# compilers, whose winpthreads GoogleTest needs). `make windows` uses it:
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCMAKE_PREFIX_PATH=<shapelib built for Windows>
#
# The executables are linked statically (libgcc, libstdc++, winpthread and
# shapelib), so tabweld.exe needs nothing beside it but Windows' own DLLs.
# Programs that are built run under Wine, in a Wine prefix of the build
# folder's own (build-windows/wine), when a test or a build step runs them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TABWELD_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TABWELD_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TABWELD_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TABWELD_MINGW_TRIPLET}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Libraries and headers come from the mingw-w64 tree and from the prefixes
# named in CMAKE_PREFIX_PATH (shapelib); programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TABWELD_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config looks at the Windows libraries only: none of the build
# machine's own .pc files, only those under CMAKE_PREFIX_PATH.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${TABWELD_MINGW_TRIPLET}/lib/pkgconfig)

# Built programs run under Wine: the 64-bit loader, quiet, in the build
# folder's private prefix. Unix paths reach a Windows program through the
# Z: drive, which Wine maps to the root of the file system.
find_program(TABWELD_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TABWELD_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all ${TABWELD_WINE})
endif()
set(TABWELD_UNIX_PATHS_AS_DRIVE_Z ON)
