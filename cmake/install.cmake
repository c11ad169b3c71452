# Installation. The program goes into the web server's CGI folder; the sample
# site (entry form, template, guestbook.cfg, the stand-in next step and its
# lighttpd setup) and the deployment notes go under share/. Nothing is written
# into the CGI folder but the program itself: guestbook.cfg there belongs to
# the site's administrator (see docs/deploy.md).

include(GNUInstallDirs)

# Debian's web servers look for CGI programs in /usr/lib/cgi-bin, which is not
# the multiarch CMAKE_INSTALL_LIBDIR.
set(QUILLNOTE_CGI_BIN_DIR "lib/cgi-bin"
    CACHE STRING "Folder for the CGI program, relative to the install prefix or absolute")
set(QUILLNOTE_SITE_DIR "${CMAKE_INSTALL_DATADIR}/quillnote/site"
    CACHE STRING "Folder for the sample site, relative to the install prefix or absolute")

set(_quillnote_site "${CMAKE_CURRENT_LIST_DIR}/../site")

install(TARGETS quillnote RUNTIME DESTINATION "${QUILLNOTE_CGI_BIN_DIR}")

install(FILES "${_quillnote_site}/htdocs/index.html" DESTINATION "${QUILLNOTE_SITE_DIR}/htdocs")
install(FILES "${_quillnote_site}/templates/confirm.html" DESTINATION "${QUILLNOTE_SITE_DIR}/templates")
install(FILES "${_quillnote_site}/cgi-bin/guestbook.cfg" DESTINATION "${QUILLNOTE_SITE_DIR}/cgi-bin")
install(PROGRAMS "${_quillnote_site}/cgi-bin/confirm" DESTINATION "${QUILLNOTE_SITE_DIR}/cgi-bin")
install(FILES "${_quillnote_site}/lighttpd.conf" DESTINATION "${QUILLNOTE_SITE_DIR}")
install(FILES "${CMAKE_CURRENT_LIST_DIR}/../docs/deploy.md" "${CMAKE_CURRENT_LIST_DIR}/../LICENSE"
              "${CMAKE_CURRENT_LIST_DIR}/../CHANGELOG.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

unset(_quillnote_site)
