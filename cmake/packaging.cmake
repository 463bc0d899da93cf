# Packages of dirwatch, made with CPack from a build tree (`cpack` there):
#   on Linux,   dirwatch_<version>_<arch>.deb  (DEB generator);
#   on Windows, dirwatch-<version>-win64.zip   (ZIP generator).
# The version is the one of project() in the top CMakeLists.txt.
# tools/package builds both.

set(CPACK_PACKAGE_NAME dirwatch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the dirwatch developers")
set(CPACK_PACKAGE_CONTACT "the dirwatch developers <dirwatch@example.org>"
    CACHE STRING "Maintainer of the packages: name <address>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "watch a directory and its filesystem for name changes")
# The long description, as Debian shows it: paragraphs of lines under 80
# characters.
set(CPACK_PACKAGE_DESCRIPTION [=[
dirwatch watches one directory for a person at a console. It holds two
change notifications: one for file names created, deleted or renamed
directly in the directory, and one for directory names created, deleted
or renamed anywhere in the whole filesystem that holds it.

Before every wait it prints a line saying that it waits, and each time
a watch fires a line saying which one did. Every line is flushed at
once, so its output can be read live through a pipe.

It is a Win32 console program; on Linux it runs over a small layer of
its own built on inotify, or fanotify when privileged.]=])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)

# The installed programs lose their symbols in the packages.
set(CPACK_STRIP_FILES ON)
# Directories made in the package tree get the usual modes.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
# Run on the package tree once it is installed, before it is packed: it
# puts each file where the package wants it (see the script).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging-tree.cmake)
# Read by that script.
set(CPACK_DIRWATCH_STRIP ${CMAKE_STRIP})

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})
  # One folder, dirwatch-<version>-win64, with the program beside its
  # README and licence.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  install(FILES LICENSE DESTINATION .)
  set(dirwatch_docs_destination .)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The dependencies are those of the binary, as dpkg-shlibdeps finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  install(FILES packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(dirwatch_docs_destination ${CMAKE_INSTALL_DOCDIR})
endif()
# The README and the documents of docs/ it links to, whose links to the rest
# of the sources become plain text (cmake/install-docs.cmake).
install(CODE "set(DIRWATCH_DOCS_SOURCE \"${PROJECT_SOURCE_DIR}\")
set(DIRWATCH_DOCS_STAGE \"${CMAKE_BINARY_DIR}/installed-docs\")
set(DIRWATCH_DOCS_DESTINATION \"${dirwatch_docs_destination}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install-docs.cmake)

include(CPack)
