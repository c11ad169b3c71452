# The logic of the guestbook's two web programs, each request a pure function
# from its variables, body, configuration and store to the whole response.
add_library(guestbook_web STATIC
  ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/escaping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/homepage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry_form.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry_checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_network.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hold_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/time_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/site_template.cpp
  ${CMAKE_CURRENT_LIST_DIR}/next_step.cpp
  ${CMAKE_CURRENT_LIST_DIR}/list_page.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_setup.cpp)
target_include_directories(guestbook_web PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(guestbook_web PUBLIC guestbook_core)

# The two web programs: a handler each, served through the shared transport.
add_library(guestbook_glue STATIC ${CMAKE_CURRENT_LIST_DIR}/web_glue.cpp)
target_link_libraries(guestbook_glue PUBLIC guestbook_web quillnote_transport)
add_executable(quillnote-confirm ${CMAKE_CURRENT_LIST_DIR}/confirm_main.cpp)
add_executable(quillnote-list ${CMAKE_CURRENT_LIST_DIR}/list_main.cpp)
foreach(program quillnote-confirm quillnote-list)
  target_link_libraries(${program} PRIVATE guestbook_glue)
endforeach()
