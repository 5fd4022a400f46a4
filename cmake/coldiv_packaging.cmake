# Packages a user installs without building (scripts/package.sh writes them to dist/): a
# Debian package of the programs, the man page and the Python package for Debian's python3;
# from the Windows build, a zip of the two programs.
# The library and its headers are for building against coldiv, not for running it: they
# stay out.
set(CPACK_PACKAGE_NAME coldiv)
set(CPACK_PACKAGE_VENDOR "coldiv")
set(CPACK_PACKAGE_CONTACT "coldiv developers <coldiv@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "coldiv reads a numeric matrix and writes, for every column, twelve diversity and\n"
       "dispersion statistics (Shannon entropy, Gini, Gini-Simpson, Rao's quadratic entropy\n"
       "and others): a desktop window, the command-line runner coldiv-cli for scripts and\n"
       "ordinary CSV/TSV tables, and the Python package coldiv.")
set(CPACK_COMPONENTS_ALL runtime)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The Windows zip: both programs, a short README and a sample f3.txt, in one folder.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
                ${PROJECT_SOURCE_DIR}/packaging/windows/f3.txt
          DESTINATION . COMPONENT runtime)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_RUNTIME_FILE_NAME coldiv-${PROJECT_VERSION}-win64)
  set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/dist)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
# One package of the runtime component, named coldiv.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME coldiv)
set(CPACK_DEBIAN_RUNTIME_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION science)
# The shared libraries the programs use, as dpkg-shlibdeps finds them; the Python module's
# interpreter and numpy are no shared libraries, so they are named.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "python3 (>= 3.11), python3 (<< 3.12), python3-numpy")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "python3-pandas")
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/dist)
include(CPack)
