# Version resource, application manifest and icon of iconmill.exe; included
# from the root CMakeLists.txt after the iconmill target exists.
#
# The icon is iconmill's own conversion of samples/logo.png, made during the
# build by one of two makers:
#
# - ICONMILL_ICON_MAKER, a native iconmill given by path (the Linux build's,
#   say: scripts/test-windows.sh passes build/iconmill). Nothing more is
#   built, and no Wine starts.
# - When it is empty (the default), iconmill_bootstrap.exe: the same sources
#   without these resources, run through CMAKE_CROSSCOMPILING_EMULATOR (Wine,
#   set by cmake/mingw-w64-x86_64.cmake when it is installed) or, building on
#   Windows, directly. This is the default because it needs nothing the
#   cross build does not already need to be tested, works the same natively,
#   and makes the icon with the very code being shipped; the price is a
#   second link of the program and one start of Wine (longer on the first
#   use of a prefix, when Wine creates it).
#
# Either way the icon is rebuilt when the logo or the maker changes, and the
# resources are compiled again when the icon or the manifest does.

enable_language(RC)

set(ICONMILL_ICON_MAKER "" CACHE FILEPATH
    "A native iconmill that makes iconmill.exe's icon from samples/logo.png; empty: build iconmill_bootstrap.exe and run it (through Wine when cross-compiling)")

set(resource_dir ${PROJECT_BINARY_DIR}/windows)
set(ICONMILL_ICON_FILE ${resource_dir}/logo.png.ico)
set(ICONMILL_MANIFEST_FILE ${resource_dir}/iconmill.manifest)
configure_file(${PROJECT_SOURCE_DIR}/src/windows/iconmill.manifest.in ${ICONMILL_MANIFEST_FILE} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/src/windows/iconmill.rc.in ${resource_dir}/iconmill.rc @ONLY)

if(ICONMILL_ICON_MAKER)
  set(icon_maker ${ICONMILL_ICON_MAKER})
  set(icon_maker_depends ${ICONMILL_ICON_MAKER})
else()
  add_executable(iconmill_bootstrap src/main-win32.cc)
  target_link_libraries(iconmill_bootstrap PRIVATE iconmill_core)
  if(MINGW)
    target_link_options(iconmill_bootstrap PRIVATE -municode -static)
  endif()
  if(CMAKE_CROSSCOMPILING)
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
      message(FATAL_ERROR "iconmill.exe's icon is made by iconmill: install Wine "
              "(scripts/install-deps.sh --windows), or pass a native iconmill with "
              "-DICONMILL_ICON_MAKER=/path/to/iconmill")
    endif()
    set(icon_maker ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:iconmill_bootstrap>)
  else()
    set(icon_maker $<TARGET_FILE:iconmill_bootstrap>)
  endif()
  set(icon_maker_depends iconmill_bootstrap)
endif()
string(REPLACE ";" "|" icon_maker_argument "${icon_maker}")

add_custom_command(OUTPUT ${ICONMILL_ICON_FILE}
  COMMAND ${CMAKE_COMMAND} -DMAKER=${icon_maker_argument}
          -DLOGO=${PROJECT_SOURCE_DIR}/samples/logo.png -DICON=${ICONMILL_ICON_FILE}
          -P ${PROJECT_SOURCE_DIR}/src/windows/make_icon.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/samples/logo.png ${icon_maker_depends}
          ${PROJECT_SOURCE_DIR}/src/windows/make_icon.cmake
  COMMENT "Making iconmill.exe's icon from samples/logo.png with iconmill"
  VERBATIM)

# The icon among the sources makes the target run its command; windres reads
# the icon and the manifest, which the dependency scan of .rc files misses.
target_sources(iconmill PRIVATE ${resource_dir}/iconmill.rc ${ICONMILL_ICON_FILE})
set_source_files_properties(${resource_dir}/iconmill.rc PROPERTIES
  OBJECT_DEPENDS "${ICONMILL_ICON_FILE};${ICONMILL_MANIFEST_FILE}")
