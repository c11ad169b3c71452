# Installation. The web programs (quillnote, the next step, the list page) go
# into the web server's CGI folder and the operator's tool into sbin/; the
# sample site (entry form, templates, guestbook.cfg, the stand-in next step
# and its lighttpd setup), the manual pages and the documentation go under
# share/. Nothing is written into the CGI folder but the programs
# themselves: guestbook.cfg there belongs to the site's administrator (see
# docs/deploy.md), or to the Debian package, whose scripts/package adds it.

include(GNUInstallDirs)

# Debian's web servers look for CGI programs in /usr/lib/cgi-bin, which is not
# the multiarch CMAKE_INSTALL_LIBDIR.
set(QUILLNOTE_CGI_BIN_DIR "lib/cgi-bin"
    CACHE STRING "Folder for the CGI program, relative to the install prefix or absolute")
set(QUILLNOTE_SITE_DIR "${CMAKE_INSTALL_DATADIR}/quillnote/site"
    CACHE STRING "Folder for the sample site, relative to the install prefix or absolute")

set(_quillnote_site "${CMAKE_CURRENT_LIST_DIR}/../site")
set(_quillnote_destinations
    "${QUILLNOTE_CGI_BIN_DIR}" "${QUILLNOTE_SITE_DIR}/htdocs" "${QUILLNOTE_SITE_DIR}/templates"
    "${QUILLNOTE_SITE_DIR}/cgi-bin" "${CMAKE_INSTALL_DOCDIR}" "${CMAKE_INSTALL_MANDIR}/man8"
    "${CMAKE_INSTALL_SBINDIR}")

# The manual pages of the guestbook's other programs and of its
# configuration, where they exist: configured like quillnote(8) when they
# are templates (NAME.in), and installed compressed.
set(_quillnote_more_pages "")
set(_quillnote_more_page_sections "")
foreach(_page quillnote-admin.8 quillnote-pool.8 quillnote.conf.5)
  set(_source "${PROJECT_SOURCE_DIR}/docs/${_page}")
  if(EXISTS "${_source}.in")
    configure_file("${_source}.in" "${PROJECT_BINARY_DIR}/${_page}" @ONLY)
  elseif(EXISTS "${_source}")
    configure_file("${_source}" "${PROJECT_BINARY_DIR}/${_page}" COPYONLY)
  else()
    continue()
  endif()
  string(REGEX REPLACE ".*\\." "" _section "${_page}")
  list(APPEND _quillnote_destinations "${CMAKE_INSTALL_MANDIR}/man${_section}")
  set(_page_file "${PROJECT_BINARY_DIR}/${_page}")
  if(QUILLNOTE_GZIP)
    add_custom_command(
      OUTPUT "${_page_file}.gz"
      COMMAND "${QUILLNOTE_GZIP}" -9nkf "${_page_file}"
      DEPENDS "${_page_file}"
      VERBATIM)
    set(_page_file "${_page_file}.gz")
  endif()
  list(APPEND _quillnote_more_pages "${_page_file}")
  list(APPEND _quillnote_more_page_sections "${_section}")
endforeach()
if(_quillnote_more_pages)
  add_custom_target(quillnote_more_manuals ALL DEPENDS ${_quillnote_more_pages})
endif()

# First of all, the folders that this install is about to create.
install(CODE "set(quillnote_destinations \"${_quillnote_destinations}\")
set(quillnote_dirs_file \"${PROJECT_BINARY_DIR}/install_dirs.txt\")
include(\"${CMAKE_CURRENT_LIST_DIR}/install_dirs.cmake\")")

install(TARGETS quillnote RUNTIME DESTINATION "${QUILLNOTE_CGI_BIN_DIR}")
# The guestbook's other programs, where this build defines them: looked for
# once the whole top-level CMakeLists.txt has been read, wherever in it (or
# in a subfolder it adds) they are defined.
function(quillnote_install_other_programs)
  foreach(_program quillnote-confirm quillnote-list)
    if(TARGET ${_program})
      install(TARGETS ${_program} RUNTIME DESTINATION "${QUILLNOTE_CGI_BIN_DIR}")
    endif()
  endforeach()
  foreach(_program quillnote-admin quillnote-pool)
    if(TARGET ${_program})
      install(TARGETS ${_program} RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL quillnote_install_other_programs)

install(FILES "${_quillnote_site}/htdocs/index.html" DESTINATION "${QUILLNOTE_SITE_DIR}/htdocs")
install(FILES "${_quillnote_site}/templates/confirm.html" DESTINATION "${QUILLNOTE_SITE_DIR}/templates")
install(FILES "${_quillnote_site}/templates/guestbook.html" DESTINATION "${QUILLNOTE_SITE_DIR}/templates")
install(FILES "${_quillnote_site}/cgi-bin/guestbook.cfg" DESTINATION "${QUILLNOTE_SITE_DIR}/cgi-bin")
install(PROGRAMS "${_quillnote_site}/cgi-bin/confirm" DESTINATION "${QUILLNOTE_SITE_DIR}/cgi-bin")
install(FILES "${_quillnote_site}/lighttpd.conf" DESTINATION "${QUILLNOTE_SITE_DIR}")
install(FILES "${QUILLNOTE_MANUAL_PAGE}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
foreach(_page_file _section IN ZIP_LISTS _quillnote_more_pages _quillnote_more_page_sections)
  install(FILES "${_page_file}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${_section}")
endforeach()
install(FILES "${CMAKE_CURRENT_LIST_DIR}/../docs/deploy.md" "${CMAKE_CURRENT_LIST_DIR}/../LICENSE"
              "${CMAKE_CURRENT_LIST_DIR}/../CHANGELOG.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# Removes what was installed from this build folder, and the folders that
# the install created (see cmake/uninstall.cmake).
add_custom_target(uninstall
  COMMAND "${CMAKE_COMMAND}" -Dquillnote_build_dir=${PROJECT_BINARY_DIR} -P
          "${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake"
  VERBATIM)

unset(_quillnote_site)
unset(_quillnote_destinations)
unset(_quillnote_more_pages)
unset(_quillnote_more_page_sections)
