# What `cmake --install` puts on a system, and the Debian package made of it by `cpack -G DEB`.
# Only the two programs and their desktop data are installed: the core and viewer libraries are
# static and linked in, and the tests, benchmarks and varnex-gen stay in the build folder.
include(GNUInstallDirs)

# Directories the install creates are world-readable whatever the umask of whoever builds, so
# that the package never ships a group-writable /usr/share/... entry.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS varnex-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(VARNEX_CLI_STATIC)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME varnex)
endif()

if(VARNEX_BUILD_VIEWER)
  install(TARGETS varnex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/res/varnex.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/res/varnex-mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
          RENAME varnex.xml)
  # The application's icon and the backup type's icon, as drawn by res/make_images.py (its
  # ICON_SIZES), under the names the desktop entry and the type's <icon> ask for.
  set(_hicolor ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
  foreach(_size 16 22 24 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/res/images/app${_size}.png
            DESTINATION ${_hicolor}/${_size}x${_size}/apps RENAME varnex.png)
    install(FILES ${PROJECT_SOURCE_DIR}/res/images/backup${_size}.png
            DESTINATION ${_hicolor}/${_size}x${_size}/mimetypes RENAME application-x-varnex-backup.png)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/res/images/varnex.svg DESTINATION ${_hicolor}/scalable/apps)
  install(FILES ${PROJECT_SOURCE_DIR}/res/images/backup.svg
          DESTINATION ${_hicolor}/scalable/mimetypes RENAME application-x-varnex-backup.svg)
endif()

# Where Debian wants them: the machine-readable copyright and the changelog, gzipped with -9n so
# that the same changelog gives the same bytes. The changelog's first entry is this version's.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog _latest LIMIT_COUNT 1)
if(NOT _latest MATCHES "^varnex \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the first entry is not for version ${PROJECT_VERSION}: ${_latest}")
endif()
find_program(VARNEX_GZIP gzip REQUIRED)
set(_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.Debian)
add_custom_command(
  OUTPUT ${_changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog ${_changelog}
  COMMAND ${VARNEX_GZIP} -9nf ${_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(varnex-changelog ALL DEPENDS ${_changelog}.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "viewer and extractor for backups kept as compound files")
# The long description names varnex-cli's commands as its command-line description lists them,
# so it is written at build time, by varnex-cli-doc (packaging/description.cmake), and read by
# cpack when it packages (packaging/cpack_project.cmake).
set(_description ${PROJECT_BINARY_DIR}/packaging/description.txt)
add_custom_command(
  OUTPUT ${_description}
  COMMAND ${CMAKE_COMMAND} -DCLI_DOC=$<TARGET_FILE:varnex-cli-doc> -DVIEWER=${VARNEX_BUILD_VIEWER}
          -DOUT=${_description} -P ${PROJECT_SOURCE_DIR}/packaging/description.cmake
  DEPENDS varnex-cli-doc ${PROJECT_SOURCE_DIR}/packaging/description.cmake
  COMMENT "Writing the package description"
  VERBATIM)
add_custom_target(varnex-description ALL DEPENDS ${_description})
set(CPACK_VARNEX_DESCRIPTION_FILE ${_description})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_project.cmake)
set(CPACK_PACKAGE_CONTACT "Varnex developers <varnex@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The libraries the programs link come from dpkg-shlibdeps; what they use without linking is
# named here: the type database (the viewer's file types, and our backup type's registration)
# and the icon theme our icons go into. Qt's X11 platform plugin ships in libqt6gui6, which the
# linked libqt6widgets6 pulls in. The entry list's file icons come from a theme, drawn as SVG.
# `varnex-cli mount` needs fusermount3 (fuse3) to mount as a user and to be unmounted.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3")
if(VARNEX_BUILD_VIEWER)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3, shared-mime-info, hicolor-icon-theme")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "adwaita-icon-theme, libqt6svg6")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
