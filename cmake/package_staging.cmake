# Run by cpack on its staging tree, after the installation and before it packs.

# The directories that the installation made follow the umask of whoever runs
# cpack; those of a package must be 0755.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(directories "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    list(APPEND directories "${entry}")
  endif()
endforeach()
file(CHMOD ${directories}
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The copyright file refers to Debian's copy of the licence; the archive goes
# to systems that may have none, so it carries the text itself.
if(CPACK_GENERATOR STREQUAL "TGZ")
  file(INSTALL "${CPACK_RAVLIN_LICENSE_FILE}" DESTINATION "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/share/doc/ravlin"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ MESSAGE_NEVER)
endif()
