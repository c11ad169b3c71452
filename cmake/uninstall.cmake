# cmake --build BUILD --target uninstall: removes every file the installs
# from BUILD put in place (install_manifest.txt), then the folders those
# installs created, once they are empty. Folders that were there before, or
# that hold anything else, stay.
# Set by the caller: quillnote_build_dir.

set(_manifest "${quillnote_build_dir}/install_manifest.txt")
set(_dirs_file "${quillnote_build_dir}/install_dirs.txt")
if(NOT EXISTS "${_manifest}")
  message(FATAL_ERROR "Nothing to uninstall: ${_manifest} does not exist")
endif()

file(STRINGS "${_manifest}" _files)
foreach(_file IN LISTS _files)
  if(EXISTS "${_file}" OR IS_SYMLINK "${_file}")
    message(STATUS "Removing ${_file}")
    file(REMOVE "${_file}")
  endif()
endforeach()

if(EXISTS "${_dirs_file}")
  file(STRINGS "${_dirs_file}" _dirs)
  # Deepest first, so that a folder is empty once its subfolders are gone.
  list(SORT _dirs ORDER DESCENDING)
  foreach(_dir IN LISTS _dirs)
    if(IS_DIRECTORY "${_dir}" AND NOT IS_SYMLINK "${_dir}")
      file(GLOB _entries LIST_DIRECTORIES true "${_dir}/*" "${_dir}/.*")
      if(NOT _entries)
        message(STATUS "Removing folder ${_dir}")
        file(REMOVE_RECURSE "${_dir}")
      endif()
    endif()
  endforeach()
  file(REMOVE "${_dirs_file}")
endif()
file(REMOVE "${_manifest}")
