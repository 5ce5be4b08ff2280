# Debian package (`make package`, CPack): /usr/bin/tabweld, its man page and
# its copyright file. Included only when TABWELD_PACKAGE is on, so that an
# ordinary configure asks dpkg nothing.
#
# Depends: dpkg-shlibdeps (dpkg-dev), when present, names the package of
# every shared library the binary uses, shapelib's libshp2 among them, each
# with the least version its symbols need; it is then the only source, so
# that no package is named twice. Without it, the one dependency named is the
# Debian package holding the shapelib library the link resolves to
# (libshp.so -> libshp.so.N), at least the version built against.
set(TABWELD_MAINTAINER "tabweld developers <tabweld@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tabweld)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TABWELD_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "join two DBF attribute tables on a key field")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tabweld joins two dBase III tables (DBF files, such as the attribute\ntables of shapefiles) on a key field and writes the result as a third\nDBF table, carrying the main table's code page.")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

find_program(TABWELD_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TABWELD_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(tabweld_shapelib_depends "")
  find_library(TABWELD_LIBSHP NAMES shp HINTS ${SHAPELIB_LIBRARY_DIRS})
  if(TABWELD_LIBSHP)
    get_filename_component(tabweld_libshp_file "${TABWELD_LIBSHP}" REALPATH)
    execute_process(COMMAND dpkg-query -S "${tabweld_libshp_file}"
                    OUTPUT_VARIABLE tabweld_owner RESULT_VARIABLE tabweld_rc ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(tabweld_rc EQUAL 0 AND tabweld_owner MATCHES "^([^:, ]+)")
      set(tabweld_runtime "${CMAKE_MATCH_1}")
      execute_process(COMMAND dpkg-query -W "-f=\${Version}" "${tabweld_runtime}"
                      OUTPUT_VARIABLE tabweld_version ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(tabweld_version MATCHES "^([0-9]+:)?([^-]+)")
        set(tabweld_shapelib_depends "${tabweld_runtime} (>= ${CMAKE_MATCH_2})")
      else()
        set(tabweld_shapelib_depends "${tabweld_runtime}")
      endif()
    endif()
  endif()
  if(tabweld_shapelib_depends STREQUAL "")
    message(WARNING "No Debian package owns ${TABWELD_LIBSHP} and dpkg-shlibdeps (dpkg-dev) is missing: "
                    "the Debian package will not name its shapelib dependency.")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${tabweld_shapelib_depends}")
endif()

include(CPack)
