# What `cmake --install` puts on a system, and the Debian package made of it by `cpack -G DEB`.
# Only the two programs and their desktop data are installed: the core and viewer libraries are
# static and linked in, and the tests, benchmarks and varnex-gen stay in the build folder.
include(GNUInstallDirs)

# Directories the install creates are world-readable whatever the umask of whoever builds, so
# that the package never ships a group-writable /usr/share/... entry.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Two packages, each of an install component: varnex-cli (the command-line tool, no Qt) and
# varnex (the viewer with its desktop data); a build without the viewer makes varnex-cli alone.
# Each package has its own documentation folder, as Debian wants, and the same copyright file,
# which speaks for the whole source. What only a Debian package holds (its changelog, lintian's
# overrides) goes into components of its own, left out of a plain `cmake --install`
# (EXCLUDE_FROM_ALL) and put into the packages by cpack.
set(VARNEX_CLI_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/varnex-cli)
set(VARNEX_VIEWER_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/varnex)

# A stripped install (cpack, `cmake --install --strip`) also drops what strip leaves and no
# program needs: the compilers' names and versions (.comment), as Debian's own packages do.
function(varnex_install_program target component)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${target}\"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT ${component})
endfunction()

varnex_install_program(varnex-cli cli)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${VARNEX_CLI_DOCDIR} COMPONENT cli)
if(VARNEX_CLI_STATIC)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME varnex-cli COMPONENT cli-debian EXCLUDE_FROM_ALL)
endif()

if(VARNEX_BUILD_VIEWER)
  varnex_install_program(varnex viewer)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${VARNEX_VIEWER_DOCDIR} COMPONENT viewer)
  install(FILES ${PROJECT_SOURCE_DIR}/res/varnex.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT viewer)
  # What software centres list (AppStream); its newest release is this version.
  set(_metainfo ${PROJECT_SOURCE_DIR}/res/org.example.varnex.metainfo.xml)
  file(READ ${_metainfo} _text)
  if(NOT _text MATCHES "<release version=\"([^\"]*)\"" OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${_metainfo}: the first release is not version ${PROJECT_VERSION}")
  endif()
  install(FILES ${_metainfo} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT viewer)
  install(FILES ${PROJECT_SOURCE_DIR}/res/varnex-mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
          RENAME varnex.xml COMPONENT viewer)
  # The application's icon and the backup type's icon, as drawn by res/make_images.py (its
  # ICON_SIZES), under the names the desktop entry and the type's <icon> ask for.
  set(_hicolor ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
  foreach(_size 16 22 24 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/res/images/app${_size}.png
            DESTINATION ${_hicolor}/${_size}x${_size}/apps RENAME varnex.png COMPONENT viewer)
    install(FILES ${PROJECT_SOURCE_DIR}/res/images/backup${_size}.png
            DESTINATION ${_hicolor}/${_size}x${_size}/mimetypes RENAME application-x-varnex-backup.png COMPONENT viewer)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/res/images/varnex.svg DESTINATION ${_hicolor}/scalable/apps COMPONENT viewer)
  install(FILES ${PROJECT_SOURCE_DIR}/res/images/backup.svg
          DESTINATION ${_hicolor}/scalable/mimetypes RENAME application-x-varnex-backup.svg COMPONENT viewer)
endif()

# The changelog of each package, gzipped with -9n so that the same changelog gives the same
# bytes. The packages are native (their version has no Debian revision), so it is
# changelog.gz. The changelog's first entry is this version's.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog _latest LIMIT_COUNT 1)
if(NOT _latest MATCHES "^varnex \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the first entry is not for version ${PROJECT_VERSION}: ${_latest}")
endif()
find_program(VARNEX_GZIP gzip REQUIRED)
set(_changelog ${PROJECT_BINARY_DIR}/packaging/changelog)
add_custom_command(
  OUTPUT ${_changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog ${_changelog}
  COMMAND ${VARNEX_GZIP} -9nf ${_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(varnex-changelog ALL DEPENDS ${_changelog}.gz)
install(FILES ${_changelog}.gz DESTINATION ${VARNEX_CLI_DOCDIR} COMPONENT cli-debian EXCLUDE_FROM_ALL)
if(VARNEX_BUILD_VIEWER)
  install(FILES ${_changelog}.gz DESTINATION ${VARNEX_VIEWER_DOCDIR} COMPONENT viewer-debian EXCLUDE_FROM_ALL)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENT_CLI_GROUP cli)
set(CPACK_COMPONENT_CLI-DEBIAN_GROUP cli)
set(CPACK_DEBIAN_CLI_PACKAGE_NAME varnex-cli)
set(CPACK_COMPONENTS_ALL cli cli-debian)
if(VARNEX_BUILD_VIEWER)
  set(CPACK_COMPONENT_VIEWER_GROUP viewer)
  set(CPACK_COMPONENT_VIEWER-DEBIAN_GROUP viewer)
  set(CPACK_DEBIAN_VIEWER_PACKAGE_NAME varnex)
  list(APPEND CPACK_COMPONENTS_ALL viewer viewer-debian)
endif()
# The long descriptions name varnex-cli's commands as its command-line description lists them,
# so they are written at build time, by varnex-cli-doc (packaging/description.cmake), and read by
# cpack when it packages (packaging/cpack_project.cmake), with each package's summary.
set(_description ${PROJECT_BINARY_DIR}/packaging/description)
add_custom_command(
  OUTPUT ${_description}-cli.txt ${_description}-viewer.txt
  COMMAND ${CMAKE_COMMAND} -DCLI_DOC=$<TARGET_FILE:varnex-cli-doc> -DOUT=${_description}
          -P ${PROJECT_SOURCE_DIR}/packaging/description.cmake
  DEPENDS varnex-cli-doc ${PROJECT_SOURCE_DIR}/packaging/description.cmake
  COMMENT "Writing the package descriptions"
  VERBATIM)
add_custom_target(varnex-description ALL DEPENDS ${_description}-cli.txt ${_description}-viewer.txt)
set(CPACK_VARNEX_DESCRIPTION ${_description})
set(CPACK_VARNEX_CLI_SUMMARY "command-line tool for backups kept as compound files")
set(CPACK_VARNEX_VIEWER_SUMMARY "viewer for backups kept as compound files")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_project.cmake)
set(CPACK_PACKAGE_CONTACT "Varnex developers <varnex@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The libraries the programs link come from dpkg-shlibdeps. libcrypto, which a dynamic
# varnex-cli loads at its first digest (the viewer makes none), is named here by the package that holds
# the one this build was made with, at the version its shlibs file asks for. What the viewer uses
# without linking: the type database (the viewer's file types, and our backup type's
# registration) and the icon theme our icons go into. Qt's X11 platform plugin ships in
# libqt6gui6, which the linked libqt6widgets6 pulls in. The entry list's file icons come from a
# theme, drawn as SVG. The viewer recommends the command-line tool, which came with it before
# the two were split, and needs nothing of it. `varnex-cli mount` needs fusermount3 (fuse3) to
# mount as a user and to be unmounted.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(_crypto_depends "")
if(VARNEX_CRYPTO_SONAME)
  find_program(VARNEX_DPKG_QUERY dpkg-query)
  if(VARNEX_DPKG_QUERY)
    execute_process(COMMAND ${VARNEX_DPKG_QUERY} -S ${VARNEX_CRYPTO_FILE} OUTPUT_VARIABLE _owner
                    RESULT_VARIABLE _status ERROR_QUIET)
    if(_status EQUAL 0 AND _owner MATCHES "^([^:, ]+)")
      set(_crypto_package ${CMAKE_MATCH_1})
      execute_process(COMMAND ${VARNEX_DPKG_QUERY} --control-show ${_crypto_package} shlibs
                      OUTPUT_VARIABLE _shlibs ERROR_QUIET)
      # A shlibs line: "libcrypto 3 libssl3 (>= 3.0.9)" for libcrypto.so.3.
      string(REGEX REPLACE "^(.*)\\.so\\.(.*)$" "\\1 \\2 " _key "${VARNEX_CRYPTO_SONAME}")
      string(REPLACE "." "\\." _key "${_key}")
      if(_shlibs MATCHES "(^|\n)${_key}([^\n]+)")
        set(_crypto_depends "${CMAKE_MATCH_2}")
      else()
        set(_crypto_depends "${_crypto_package}")
      endif()
    endif()
  endif()
  if(NOT _crypto_depends)
    message(WARNING "no package found for ${VARNEX_CRYPTO_FILE}: the packages will not depend on it")
  endif()
endif()
if(_crypto_depends)
  set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "fuse3, ${_crypto_depends}")
else()
  set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "fuse3")
endif()
if(VARNEX_BUILD_VIEWER)
  set(CPACK_DEBIAN_VIEWER_PACKAGE_DEPENDS "shared-mime-info, hicolor-icon-theme")
  set(CPACK_DEBIAN_VIEWER_PACKAGE_RECOMMENDS "varnex-cli (= ${PROJECT_VERSION}), adwaita-icon-theme, libqt6svg6")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
