# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the package tree, once the
# project is installed into it and before it is packed. It reads the CPACK_
# variables of cmake/packaging.cmake.
set(tree "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")

if(CPACK_GENERATOR STREQUAL "DEB")
  # Debian keeps manual pages compressed, with no name or time stamp in the
  # gzip header, so that the package is the same from one build to another.
  find_program(GZIP_EXECUTABLE gzip REQUIRED)
  file(GLOB_RECURSE pages "${tree}/usr/share/man/*.[1-9]")
  foreach(page IN LISTS pages)
    execute_process(COMMAND ${GZIP_EXECUTABLE} -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()

  # The programs are stripped already (CPACK_STRIP_FILES); as Debian does,
  # they also lose the compiler's notes, which only say what built them.
  file(GLOB programs "${tree}/usr/bin/*")
  foreach(program IN LISTS programs)
    execute_process(COMMAND ${CPACK_DIRWATCH_STRIP} --remove-section=.comment --remove-section=.note
                            "${program}" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()

  # A Debian package has its changelog, in Debian's format: for a package
  # made here, one entry for the version packed. Its date is that of
  # SOURCE_DATE_EPOCH when set (tools/package sets the last commit's).
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(docdir "${tree}/usr/share/doc/${CPACK_PACKAGE_NAME}")
  file(WRITE "${docdir}/changelog"
       "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n"
       "\n"
       "  * Version ${CPACK_PACKAGE_VERSION}, packed from the project's sources.\n"
       "\n"
       " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
  execute_process(COMMAND ${GZIP_EXECUTABLE} -9nf "${docdir}/changelog" COMMAND_ERROR_IS_FATAL ANY)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  # The zip is a folder to run the program from: dirwatch.exe beside its
  # README and licence. The manual page is for Linux.
  file(GLOB programs "${tree}/bin/*.exe")
  foreach(program IN LISTS programs)
    get_filename_component(name "${program}" NAME)
    file(RENAME "${program}" "${tree}/${name}")
  endforeach()
  file(REMOVE_RECURSE "${tree}/bin" "${tree}/share")
endif()
