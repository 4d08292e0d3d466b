# Writes the long descriptions of the two packages, OUT-cli.txt and OUT-viewer.txt, which cpack
# reads (packaging/cpack_project.cmake), with varnex-cli's commands as its command-line
# description lists them (varnex-cli-doc list): a new command is named in the package without an
# edit here. Run at build time by packaging/install.cmake:
#
#   cmake -DCLI_DOC=varnex-cli-doc -DOUT=build/packaging/description -P description.cmake
#
# dpkg shows the description indented by one space: lines stay within 72 columns, and none may
# start with "." (dpkg reads that as a control line).
foreach(_var CLI_DOC OUT)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "description.cmake: -D${_var}=... is needed")
  endif()
endforeach()

execute_process(COMMAND ${CLI_DOC} list OUTPUT_VARIABLE _listing RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "description.cmake: ${CLI_DOC} list failed (${_status})")
endif()
# A command is a line of its own; what it takes follows its name on the lines after.
string(REPLACE "\n" ";" _lines "${_listing}")
set(_commands "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^[a-z][a-z0-9-]*$")
    list(APPEND _commands "${_line}")
  endif()
endforeach()
if(NOT _commands)
  message(FATAL_ERROR "description.cmake: ${CLI_DOC} list names no command")
endif()
list(JOIN _commands ", " _commands)

# `text` broken at spaces into lines of at most `width` columns.
function(wrap text width out)
  string(REGEX REPLACE "[ \n]+" ";" _words "${text}")
  set(_result "")
  set(_line "")
  foreach(_word IN LISTS _words)
    string(LENGTH "${_line} ${_word}" _length)
    if(_line STREQUAL "")
      set(_line "${_word}")
    elseif(_length GREATER width)
      string(APPEND _result "${_line}\n")
      set(_line "${_word}")
    else()
      string(APPEND _line " ${_word}")
    endif()
  endforeach()
  set(${out} "${_result}${_line}" PARENT_SCOPE)
endfunction()

wrap("Varnex opens backup files (.stg) kept as compound files, also known as structured storage: \
every storage in such a file is a folder of the backup, every stream one saved file with its name, \
time and attributes. It lists them, checks them and restores them to disk, on big, damaged or \
hostile files alike, never writing outside the chosen folder nor leaving a half-written file." 72 _about)
wrap("This package holds the command-line tool varnex-cli (${_commands}). It needs no \
graphical libraries. The package varnex holds the desktop viewer." 72 _cli)
wrap("This package holds the desktop viewer varnex, which browses a backup's folders and files, \
restores them and copies them to the clipboard for a file manager to paste. The command-line \
tool is in the package varnex-cli." 72 _viewer)

# Written only when they change, so that cpack and the tests see stable files.
file(CONFIGURE OUTPUT ${OUT}-cli.txt CONTENT "${_about}\n\n${_cli}\n" @ONLY)
file(CONFIGURE OUTPUT ${OUT}-viewer.txt CONTENT "${_about}\n\n${_viewer}\n" @ONLY)
