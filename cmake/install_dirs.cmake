# Run at the start of an install: notes in the build folder which folders on
# the way to quillnote's destinations do not exist yet, so that the uninstall
# target removes the folders this install created and no other.
# Set by the caller: quillnote_destinations, quillnote_dirs_file.

set(_created "")
if(EXISTS "${quillnote_dirs_file}")
  file(STRINGS "${quillnote_dirs_file}" _created)
endif()
foreach(_destination IN LISTS quillnote_destinations)
  if(NOT IS_ABSOLUTE "${_destination}")
    set(_destination "${CMAKE_INSTALL_PREFIX}/${_destination}")
  endif()
  set(_dir "$ENV{DESTDIR}${_destination}")
  while(NOT EXISTS "${_dir}")
    list(APPEND _created "${_dir}")
    get_filename_component(_dir "${_dir}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES _created)
list(JOIN _created "\n" _created)
file(WRITE "${quillnote_dirs_file}" "${_created}\n")
