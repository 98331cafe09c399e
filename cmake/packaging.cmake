# Installable packages: `cmake --build build --target package` makes a Debian
# package and a .tar.gz of the installed tree.

set(RAVLIN_APP_ID "com.qzr.ravlin")
set(ravlin_icons "${PROJECT_SOURCE_DIR}/backend/icons")
set(ravlin_hicolor "share/icons/hicolor")

install(FILES "${PROJECT_SOURCE_DIR}/backend/packaging/${RAVLIN_APP_ID}.desktop"
        DESTINATION share/applications)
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
privileged step runs through pkexec.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The Debian package installs below /usr; the archive keeps the bare tree
# (bin/, share/) so that it can be unpacked under any prefix.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake")
file(CONFIGURE OUTPUT "${CPACK_PROJECT_CONFIG_FILE}" CONTENT [[
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
endif()
]])

include(CPack)
