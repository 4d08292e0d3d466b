# Read by cpack before it packages (CPACK_PROJECT_CONFIG_FILE): each package's summary and the
# long description the build wrote (packaging/description.cmake), which is not there yet when
# CMake configures.
foreach(_package cli viewer)
  string(TOUPPER ${_package} _upper)
  set(_file "${CPACK_VARNEX_DESCRIPTION}-${_package}.txt")
  if(NOT EXISTS "${_file}")
    message(FATAL_ERROR "${_file} is missing: build the project before packaging it")
  endif()
  file(READ "${_file}" _text)
  string(STRIP "${_text}" _text)
  set(CPACK_DEBIAN_${_upper}_DESCRIPTION "${CPACK_VARNEX_${_upper}_SUMMARY}\n${_text}")
endforeach()
