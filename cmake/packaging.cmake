# Installable packages: `cmake --build build --target package` makes a Debian
# package and a .tar.gz of the installed tree.

set(RAVLIN_APP_ID "com.qzr.ravlin")
set(ravlin_packaging "${PROJECT_SOURCE_DIR}/backend/packaging")
set(ravlin_icons "${PROJECT_SOURCE_DIR}/backend/icons")
set(ravlin_hicolor "share/icons/hicolor")

# The manual pages and the changelog ship gzipped, as Debian wants them; -n
# keeps name and time out of the gzip header, so the same sources make the
# same bytes.
find_program(RAVLIN_GZIP gzip REQUIRED)
set(ravlin_docs "${PROJECT_BINARY_DIR}/packaging")
# The manual page in English and in Chinese, and where each goes below share/man.
set(ravlin_manual_sources ravlin.1 ravlin.zh_CN.1)
set(ravlin_manual_directories man1 zh_CN/man1)
set(ravlin_compressed_docs "${ravlin_docs}/changelog.gz")
foreach(source directory IN ZIP_LISTS ravlin_manual_sources ravlin_manual_directories)
  configure_file("${ravlin_packaging}/${source}" "${ravlin_docs}/${directory}/ravlin.1" @ONLY)
  add_custom_command(
    OUTPUT "${ravlin_docs}/${directory}/ravlin.1.gz"
    COMMAND "${RAVLIN_GZIP}" -9nc "${ravlin_docs}/${directory}/ravlin.1" > "${ravlin_docs}/${directory}/ravlin.1.gz"
    DEPENDS "${ravlin_docs}/${directory}/ravlin.1"
    COMMENT "Compressing the manual page ${source}"
    VERBATIM)
  list(APPEND ravlin_compressed_docs "${ravlin_docs}/${directory}/ravlin.1.gz")
  install(FILES "${ravlin_docs}/${directory}/ravlin.1.gz" DESTINATION "share/man/${directory}")
endforeach()
add_custom_command(
  OUTPUT "${ravlin_docs}/changelog.gz"
  COMMAND "${RAVLIN_GZIP}" -9nc "${ravlin_packaging}/changelog" > "${ravlin_docs}/changelog.gz"
  DEPENDS "${ravlin_packaging}/changelog"
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${ravlin_compressed_docs})

install(FILES "${ravlin_packaging}/copyright" "${ravlin_docs}/changelog.gz" DESTINATION share/doc/ravlin)
install(FILES "${ravlin_packaging}/${RAVLIN_APP_ID}.metainfo.xml" DESTINATION share/metainfo)

install(FILES "${ravlin_packaging}/${RAVLIN_APP_ID}.desktop" DESTINATION share/applications)
# pkexec asks for this action, not its own, when it runs the gate: one password
# for a listing and the deletion after it (see the README).
install(FILES "${ravlin_packaging}/${RAVLIN_APP_ID}.policy" DESTINATION share/polkit-1/actions)
install(FILES "${ravlin_icons}/32x32.png" DESTINATION "${ravlin_hicolor}/32x32/apps"
        RENAME "${RAVLIN_APP_ID}.png")
install(FILES "${ravlin_icons}/128x128.png" DESTINATION "${ravlin_hicolor}/128x128/apps"
        RENAME "${RAVLIN_APP_ID}.png")
install(FILES "${ravlin_icons}/128x128@2x.png" DESTINATION "${ravlin_hicolor}/256x256/apps"
        RENAME "${RAVLIN_APP_ID}.png")
install(FILES "${ravlin_icons}/icon.svg" DESTINATION "${ravlin_hicolor}/scalable/apps"
        RENAME "${RAVLIN_APP_ID}.svg")

set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_NAME "ravlin")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "you")
set(CPACK_PACKAGE_CONTACT "you <you@ravlin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lists and deletes Deepin V23 system backups")
set(CPACK_PACKAGE_DESCRIPTION "Snapshot Sweeper lists the system backups of Deepin V23, the refs of the
OSTree repository /osroot/repo, and deletes the one you pick. Every
privileged step runs through pkexec, as a small program of its own that
checks the step before it runs it.")
set(CPACK_STRIP_FILES ON)
# A plain strip keeps the compilers' version notes; drop them as Debian's own
# packages do, from the program and from its gate.
string(CONFIGURE [[
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program IN ITEMS bin/ravlin libexec/ravlin/ravlin-step)
      execute_process(COMMAND "@CMAKE_STRIP@" --remove-section=.comment --remove-section=.note
                              "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${program}" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
]] ravlin_strip_notes @ONLY)
install(CODE "${ravlin_strip_notes}")

set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package_staging.cmake")
set(CPACK_RAVLIN_LICENSE_FILE "${PROJECT_SOURCE_DIR}/LICENSE")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Every privileged step runs through pkexec, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec")

# The Debian package installs below /usr; the archive keeps the bare tree
# (bin/, libexec/, share/) so that it can be unpacked under any prefix.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake")
file(CONFIGURE OUTPUT "${CPACK_PROJECT_CONFIG_FILE}" CONTENT [[
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
endif()
]])

include(CPack)
