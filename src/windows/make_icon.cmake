# Makes iconmill.exe's icon with iconmill itself, at build time:
#
#   cmake -DMAKER="[EMULATOR|]ICONMILL" -DLOGO=PNG -DICON=DIR/NAME.png.ico -P make_icon.cmake
#
# The logo is copied to DIR/NAME.png and converted there, so that nothing is
# written beside the original. MAKER is the command as a "|"-separated list
# (a list cannot pass through add_custom_command's arguments intact).
#
# What the maker prints goes to DIR/make_icon.log, not to a pipe: a Wine
# that creates its prefix on this first run prints pages of messages and
# leaves services behind that would hold a pipe open after the conversion
# has ended. Only the maker's exit status and the icon decide the outcome;
# the log is shown when they say it failed.

foreach(var MAKER LOGO ICON)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_icon.cmake: -D${var}=... is missing")
  endif()
endforeach()
string(REPLACE "|" ";" command "${MAKER}")
get_filename_component(dir "${ICON}" DIRECTORY)
get_filename_component(copy_name "${ICON}" NAME_WLE)  # NAME.png
set(log "${dir}/make_icon.log")

file(MAKE_DIRECTORY "${dir}")
configure_file("${LOGO}" "${dir}/${copy_name}" COPYONLY)
file(REMOVE "${ICON}")

# A Wine run that needs no answer from anyone: no diagnostics, and none of
# the .NET and HTML engines whose installation a new prefix would offer.
set(ENV{WINEDEBUG} "-all")
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
if(CMAKE_HOST_WIN32)
  set(no_input NUL)
else()
  set(no_input /dev/null)
endif()
# Standard input and error are not a console, so the program never waits
# for a key (console_pause.h).
execute_process(COMMAND ${command} "${copy_name}"
  WORKING_DIRECTORY "${dir}"
  INPUT_FILE ${no_input} OUTPUT_FILE "${log}" ERROR_FILE "${log}"
  RESULT_VARIABLE status
  TIMEOUT 600)
if(NOT status STREQUAL "0" OR NOT EXISTS "${ICON}")
  file(READ "${log}" output)
  message(FATAL_ERROR "Making the icon failed (${status}): ${command} ${copy_name}\n${output}")
endif()
