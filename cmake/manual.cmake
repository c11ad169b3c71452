# The manual page, quillnote(8). Its version is the project's; its date is
# that of this version's entry in CHANGELOG.md, so that a version without a
# changelog entry cannot be built by mistake.

include(GNUInstallDirs)

file(STRINGS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" _quillnote_entry
     REGEX "^## \\[${PROJECT_VERSION}\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
if(NOT _quillnote_entry MATCHES "- ([0-9]+)-([0-9]+)-([0-9]+)$")
  message(FATAL_ERROR "CHANGELOG.md has no entry \"## [${PROJECT_VERSION}] - YYYY-MM-DD\"")
endif()
set(QUILLNOTE_RELEASE_DATE "${CMAKE_MATCH_1}-${CMAKE_MATCH_2}-${CMAKE_MATCH_3}")
set(_quillnote_months January February March April May June July August September October November
    December)
math(EXPR _quillnote_month "${CMAKE_MATCH_2} - 1")
math(EXPR _quillnote_day "${CMAKE_MATCH_3}")
list(GET _quillnote_months ${_quillnote_month} _quillnote_month)
set(QUILLNOTE_MAN_DATE "${_quillnote_month} ${_quillnote_day}, ${CMAKE_MATCH_1}")

configure_file("${PROJECT_SOURCE_DIR}/docs/quillnote.8.in" "${PROJECT_BINARY_DIR}/quillnote.8" @ONLY)

# Installed compressed (QUILLNOTE_MANUAL_PAGE), as man(1) reads it and Debian
# expects it.
find_program(QUILLNOTE_GZIP gzip)
if(QUILLNOTE_GZIP)
  add_custom_command(
    OUTPUT "${PROJECT_BINARY_DIR}/quillnote.8.gz"
    COMMAND "${QUILLNOTE_GZIP}" -9nkf "${PROJECT_BINARY_DIR}/quillnote.8"
    DEPENDS "${PROJECT_BINARY_DIR}/quillnote.8"
    VERBATIM)
  add_custom_target(quillnote_manual ALL DEPENDS "${PROJECT_BINARY_DIR}/quillnote.8.gz")
  set(QUILLNOTE_MANUAL_PAGE "${PROJECT_BINARY_DIR}/quillnote.8.gz")
else()
  set(QUILLNOTE_MANUAL_PAGE "${PROJECT_BINARY_DIR}/quillnote.8")
endif()

unset(_quillnote_entry)
unset(_quillnote_months)
unset(_quillnote_month)
unset(_quillnote_day)
