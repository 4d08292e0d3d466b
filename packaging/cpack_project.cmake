# Read by cpack before it packages (CPACK_PROJECT_CONFIG_FILE): the long description the build
# wrote (packaging/description.cmake), which is not there yet when CMake configures.
if(NOT EXISTS "${CPACK_VARNEX_DESCRIPTION_FILE}")
  message(FATAL_ERROR "${CPACK_VARNEX_DESCRIPTION_FILE} is missing: build the project before packaging it")
endif()
file(READ "${CPACK_VARNEX_DESCRIPTION_FILE}" CPACK_PACKAGE_DESCRIPTION)
string(STRIP "${CPACK_PACKAGE_DESCRIPTION}" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
