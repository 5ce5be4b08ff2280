# Fails when a source file outside src/dbftable/ includes shapefil.h, or
# hookfile.h, which brings it along: every call into the DBF library goes
# through the table module. The reference join of the differential test and
# the benchmark's straightforward build are made of the library's own
# per-field calls on purpose, and keep their include.
#
# usage: cmake -DROOT=<source folder> -P shapelib_boundary.cmake
cmake_minimum_required(VERSION 3.16)
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source folder> -P shapelib_boundary.cmake")
endif()
set(allowed
  tests/reference/straightforward_join.h
  bench/straightforward.cpp)
file(GLOB_RECURSE sources RELATIVE ${ROOT} LIST_DIRECTORIES false
  ${ROOT}/src/*.c ${ROOT}/src/*.cpp ${ROOT}/src/*.h
  ${ROOT}/tests/*.c ${ROOT}/tests/*.cpp ${ROOT}/tests/*.h
  ${ROOT}/fuzz/*.c ${ROOT}/fuzz/*.cpp ${ROOT}/fuzz/*.h
  ${ROOT}/bench/*.c ${ROOT}/bench/*.cpp ${ROOT}/bench/*.h)
set(found "")
foreach(source ${sources})
  if(source MATCHES "^src/dbftable/" OR source IN_LIST allowed)
    continue()
  endif()
  file(STRINGS ${ROOT}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](shapefil|hookfile)\\.h[>\"]")
  if(lines)
    list(APPEND found ${source})
  endif()
endforeach()
list(LENGTH sources scanned)
if(found)
  string(REPLACE ";" ", " found "${found}")
  message(FATAL_ERROR "only src/dbftable/ may include shapefil.h or hookfile.h; included by: ${found}")
endif()
message(STATUS "shapefil.h is included by src/dbftable/ alone (${scanned} source files scanned)")
