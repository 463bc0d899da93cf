# Run at install time (install(SCRIPT), cmake/packaging.cmake): installs the
# README and the documents of docs/ into DIRWATCH_DOCS_DESTINATION, each
# made readable where it lands. A link to a file that is installed with them
# stays; a link to anything else of the sources (the code, the man page's
# source, the benchmarks) becomes plain text that names it as a file of the
# sources, so that no installed document has a broken link. Reads:
#   DIRWATCH_DOCS_SOURCE       the top of the sources
#   DIRWATCH_DOCS_STAGE        a directory of the build for the rewritten files
#   DIRWATCH_DOCS_DESTINATION  where they go, relative to the install prefix
#                              (or absolute)

# Run from the install script, which sets no policies of its own.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

file(GLOB shipped RELATIVE "${DIRWATCH_DOCS_SOURCE}" "${DIRWATCH_DOCS_SOURCE}/docs/*.md")
list(SORT shipped)
list(PREPEND shipped README.md)

# The link [text](target) of a document in directory dir of the sources, as
# the installed document has it, in out.
function(dirwatch_installed_link out text target dir)
  set(${out} "[${text}](${target})" PARENT_SCOPE)
  if(target MATCHES "^[a-zA-Z][a-zA-Z0-9+.-]*:" OR target MATCHES "^#")
    return()
  endif()
  string(REGEX REPLACE "#.*" "" path "${target}")
  get_filename_component(absolute "${DIRWATCH_DOCS_SOURCE}/${dir}/${path}" ABSOLUTE)
  file(RELATIVE_PATH rel "${DIRWATCH_DOCS_SOURCE}" "${absolute}")
  if(rel IN_LIST shipped AND EXISTS "${absolute}")
    return()
  endif()
  string(REGEX REPLACE "^`(.*)`$" "\\1" bare "${text}")
  get_filename_component(name "${rel}" NAME)
  if(bare STREQUAL rel OR bare STREQUAL name)
    set(${out} "`${rel}` in dirwatch's sources" PARENT_SCOPE)
  else()
    set(${out} "${text} (`${rel}` in dirwatch's sources)" PARENT_SCOPE)
  endif()
endfunction()

foreach(doc IN LISTS shipped)
  file(READ "${DIRWATCH_DOCS_SOURCE}/${doc}" text)
  get_filename_component(dir "${doc}" DIRECTORY)
  set(done "")
  # Each "](" that closes a link's text on its line, in turn.
  while(TRUE)
    string(FIND "${text}" "](" close)
    if(close LESS 0)
      break()
    endif()
    string(SUBSTRING "${text}" 0 ${close} before)
    math(EXPR after_start "${close} + 2")
    string(SUBSTRING "${text}" ${after_start} -1 after)
    string(FIND "${before}" "[" open REVERSE)
    string(FIND "${after}" ")" end)
    set(link_text "")
    set(target "")
    if(open GREATER_EQUAL 0 AND end GREATER 0)
      math(EXPR text_start "${open} + 1")
      string(SUBSTRING "${before}" ${text_start} -1 link_text)
      string(SUBSTRING "${after}" 0 ${end} target)
    endif()
    if(link_text STREQUAL "" OR link_text MATCHES "[\n\\[]" OR target STREQUAL "" OR target MATCHES "[ \n]")
      # Not a link: kept as it is.
      string(APPEND done "${before}](")
      set(text "${after}")
      continue()
    endif()
    dirwatch_installed_link(link "${link_text}" "${target}" "${dir}")
    string(SUBSTRING "${before}" 0 ${open} lead)
    math(EXPR rest_start "${end} + 1")
    string(SUBSTRING "${after}" ${rest_start} -1 rest)
    string(APPEND done "${lead}${link}")
    set(text "${rest}")
  endwhile()
  string(APPEND done "${text}")

  file(WRITE "${DIRWATCH_DOCS_STAGE}/${doc}" "${done}")
  if(IS_ABSOLUTE "${DIRWATCH_DOCS_DESTINATION}")
    set(destination "${DIRWATCH_DOCS_DESTINATION}/${dir}")
  else()
    set(destination "${CMAKE_INSTALL_PREFIX}/${DIRWATCH_DOCS_DESTINATION}/${dir}")
  endif()
  file(INSTALL DESTINATION "${destination}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${DIRWATCH_DOCS_STAGE}/${doc}")
endforeach()

cmake_policy(POP)
