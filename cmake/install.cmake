# Installation. The program goes into the web server's CGI folder; the sample
# site (entry form, template, guestbook.cfg, the stand-in next step and its
# lighttpd setup), the manual page and the documentation go under share/.
# Nothing is written into the CGI folder but the program itself:
# guestbook.cfg there belongs to the site's administrator (see
# docs/deploy.md).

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
    "${QUILLNOTE_SITE_DIR}/cgi-bin" "${CMAKE_INSTALL_DOCDIR}" "${CMAKE_INSTALL_MANDIR}/man8")

# First of all, the folders that this install is about to create.
install(CODE "set(quillnote_destinations \"${_quillnote_destinations}\")
set(quillnote_dirs_file \"${PROJECT_BINARY_DIR}/install_dirs.txt\")
include(\"${CMAKE_CURRENT_LIST_DIR}/install_dirs.cmake\")")

install(TARGETS quillnote RUNTIME DESTINATION "${QUILLNOTE_CGI_BIN_DIR}")

install(FILES "${_quillnote_site}/htdocs/index.html" DESTINATION "${QUILLNOTE_SITE_DIR}/htdocs")
install(FILES "${_quillnote_site}/templates/confirm.html" DESTINATION "${QUILLNOTE_SITE_DIR}/templates")
install(FILES "${_quillnote_site}/cgi-bin/guestbook.cfg" DESTINATION "${QUILLNOTE_SITE_DIR}/cgi-bin")
install(PROGRAMS "${_quillnote_site}/cgi-bin/confirm" DESTINATION "${QUILLNOTE_SITE_DIR}/cgi-bin")
install(FILES "${_quillnote_site}/lighttpd.conf" DESTINATION "${QUILLNOTE_SITE_DIR}")
install(FILES "${QUILLNOTE_MANUAL_PAGE}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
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
