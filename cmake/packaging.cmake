# Installed files and the CPack packages: a Debian package on Linux
# (cpack -G DEB in the build folder) and a zip on Windows (cpack -G ZIP).
# Both carry the licences of the libraries linked into the executable, taken
# from the copyright files of the Debian packages whose archives were linked,
# so they name exactly the versions that went in.

include(GNUInstallDirs)

if(WIN32)
  install(TARGETS iconmill iconmill-worker RUNTIME DESTINATION .)
  install(FILES ${ICONMILL_LIBVIPS_DIR}/libvips-42.dll DESTINATION .)
else()
  install(TARGETS iconmill RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# Debian wants a real address; whoever publishes a package puts theirs here.
set(ICONMILL_MAINTAINER "the iconmill authors <iconmill@example.org>" CACHE STRING
  "Maintainer of the Debian package, as Name <address>")

# The archives linked into the executable besides our own code. A static link
# copies their code in, and their licences ask for their notices to travel
# with it.
set(linked_archives)
if(WIN32)
  list(APPEND linked_archives ${codec_archives})
  set(runtime_files libstdc++.a libgcc.a libgcc_eh.a libmingwex.a crt2.o)
elseif(ICONMILL_STATIC)
  list(APPEND linked_archives ${codec_archives})
  # The C library stays shared, but its start files and libc_nonshared.a are
  # always linked in.
  set(runtime_files libstdc++.a libgcc.a libgcc_eh.a libc_nonshared.a crt1.o)
else()
  set(runtime_files crt1.o libc_nonshared.a)
endif()
foreach(file IN LISTS runtime_files)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${path}")
    list(APPEND linked_archives ${path})
  endif()
endforeach()

# Each archive's Debian package, its source package's name (the library's
# usual name: tiff, libjpeg-turbo, glibc...) and its copyright file. The
# Windows build's codecs were cross-built from Debian's source packages by
# scripts/windows-codecs.sh, whose manifest.tsv names each archive's source
# package and version, and whose copyright/ holds their copyright files.
set(built_sources)
if(ICONMILL_CODEC_PREFIX AND EXISTS ${ICONMILL_CODEC_PREFIX}/manifest.tsv)
  file(STRINGS ${ICONMILL_CODEC_PREFIX}/manifest.tsv built_sources)
endif()
set(licence_dir ${CMAKE_BINARY_DIR}/licences)
file(REMOVE_RECURSE ${licence_dir})
file(MAKE_DIRECTORY ${licence_dir})
set(linked_notices "")
set(seen_copyrights)
find_program(DPKG_QUERY dpkg-query)
foreach(archive IN LISTS linked_archives)
  set(from_source FALSE)
  foreach(line IN LISTS built_sources)
    string(REPLACE "\t" ";" fields "${line}")
    list(GET fields 0 built_archive)
    if(archive STREQUAL "${ICONMILL_CODEC_PREFIX}/${built_archive}")
      list(GET fields 1 source_name)
      list(GET fields 2 source_version)
      set(from_source TRUE)
    endif()
  endforeach()
  if(from_source)
    set(copyright ${ICONMILL_CODEC_PREFIX}/copyright/${source_name})
    if(copyright IN_LIST seen_copyrights)
      continue()
    endif()
    list(APPEND seen_copyrights ${copyright})
    configure_file(${copyright} ${licence_dir}/${source_name}.txt COPYONLY)
    continue()
  endif()
  if(NOT DPKG_QUERY)
    message(WARNING "dpkg-query not found: the packages will not carry the licences of ${archive}")
    continue()
  endif()
  get_filename_component(real ${archive} REALPATH)
  execute_process(COMMAND ${DPKG_QUERY} -S ${real} OUTPUT_VARIABLE owner RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(WARNING "no Debian package owns ${real}: its licence is not in the packages")
    continue()
  endif()
  string(REGEX REPLACE ":.*" "" package "${owner}")
  string(REGEX REPLACE "[ \n]" "" package "${package}")
  execute_process(COMMAND ${DPKG_QUERY} -W -f=\${source:Package}\t\${source:Version} ${package}
    OUTPUT_VARIABLE source)
  string(REPLACE "\t" ";" source "${source}")
  list(GET source 0 source_name)
  list(GET source 1 source_version)
  get_filename_component(copyright /usr/share/doc/${package}/copyright REALPATH)
  if(NOT EXISTS ${copyright} OR copyright IN_LIST seen_copyrights)
    continue()
  endif()
  list(APPEND seen_copyrights ${copyright})
  file(READ ${copyright} text)
  configure_file(${copyright} ${licence_dir}/${source_name}.txt COPYONLY)
  string(APPEND linked_notices
    "\n--------------------------------------------------------------------------\n"
    "${source_name} ${source_version}, linked into usr/bin/iconmill.\n"
    "Its copyright and licence, as Debian's package ${package} states them:\n\n"
    "${text}")
endforeach()

if(WIN32)
  # The release zip: the program, a README for Windows users and every
  # licence. The program is the build's own iconmill.exe, linked without its
  # symbols and the runtime's debugging sections in the release
  # configurations (its resources stay), so the tests run on the build ran
  # on the very file shipped.
  target_link_options(iconmill PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
  target_link_options(iconmill-worker PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
  # CRLF line ends, as Notepad before Windows 10 1809 shows a file of LF ends
  # as one long line.
  configure_file(packaging/windows/README.txt.in ${CMAKE_BINARY_DIR}/README.txt @ONLY
    NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt LICENSE DESTINATION .)
  install(DIRECTORY ${licence_dir}/ DESTINATION licences)
  # libvips-42.dll's: the package's own list of the libraries inside and
  # their licences, and for each the copyright file of the Debian source
  # package that scripts/windows-libvips.sh names in its manifest.
  install(FILES ${ICONMILL_LIBVIPS_DIR}/README.md ${ICONMILL_LIBVIPS_DIR}/versions.json
    ${ICONMILL_LIBVIPS_DIR}/manifest.tsv DESTINATION licences/libvips-42.dll)
  install(DIRECTORY ${ICONMILL_LIBVIPS_DIR}/copyright/ DESTINATION licences/libvips-42.dll)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME iconmill-${PROJECT_VERSION}-windows-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/iconmill)
  install(FILES README.md DESTINATION ${doc_dir})

  # The man page, written in scdoc and turned into roff here.
  find_program(SCDOC scdoc REQUIRED)
  set(man_source ${CMAKE_BINARY_DIR}/doc/iconmill.1.scd)
  set(man_page ${CMAKE_BINARY_DIR}/doc/iconmill.1)
  configure_file(doc/iconmill.1.scd ${man_source} @ONLY)
  # The page's date: the last commit's (or SOURCE_DATE_EPOCH's), not the
  # build's, so that the same source gives the same page.
  set(page_epoch "$ENV{SOURCE_DATE_EPOCH}")
  find_package(Git QUIET)
  if(NOT page_epoch AND GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE page_epoch
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  add_custom_command(OUTPUT ${man_page}
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${SCDOC} -DIN=${man_source} -DOUT=${man_page} -DEPOCH=${page_epoch}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/run_scdoc.cmake
    DEPENDS ${man_source} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/run_scdoc.cmake
    COMMENT "Writing the man page iconmill(1)")
  # Compressed, as Debian policy asks; man reads it so from any prefix.
  add_custom_command(OUTPUT ${man_page}.gz
    COMMAND gzip -9n -c ${man_page} > ${man_page}.gz
    DEPENDS ${man_page})
  add_custom_target(man_page ALL DEPENDS ${man_page} ${man_page}.gz)
  install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  # Debian's copyright file (plain text, not the machine-readable form: it
  # quotes each linked library's own file whole) and changelog, both
  # compressed as Debian policy has them.
  file(READ LICENSE iconmill_licence)
  file(WRITE ${CMAKE_BINARY_DIR}/debian/copyright
    "iconmill ${PROJECT_VERSION}\n\n"
    "iconmill is released under the MIT licence:\n\n"
    "${iconmill_licence}"
    "\nThe executable usr/bin/iconmill contains code of the libraries below,\n"
    "linked in statically from Debian's own packages. Each one's notice follows.\n"
    "${linked_notices}")
  include(${PROJECT_SOURCE_DIR}/cmake/changelog.cmake)
  make_debian_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${CMAKE_BINARY_DIR}/debian/changelog
                        iconmill ${PROJECT_VERSION} "${ICONMILL_MAINTAINER}")
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
    COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog)
  add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${doc_dir})
  # In the package only, not in a plain cmake --install.
  install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME iconmill COMPONENT debian EXCLUDE_FROM_ALL)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Unspecified debian)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_NAME iconmill)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ICONMILL_MAINTAINER}")
  # The executable links only the C library and libm; dpkg-shlibdeps finds
  # the versions it needs.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Loaded when their format first arrives; without one, that format's files
  # fail with a message naming the package, and the rest convert.
  # The libraries loaded on demand (the table of formats; scripts/test-package.sh
  # holds this list to it), and libde265, which decodes HEIF's HEVC for us.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
      "librsvg2-2, libpoppler-glib8, libavif15, libheif1, libde265-0, libjxl0.7, libopenjp2-7")
  set(CPACK_STRIP_FILES ON)
endif()

set(CPACK_PACKAGE_NAME iconmill)
set(CPACK_PACKAGE_VENDOR "the iconmill authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turns images into Windows icon (ICO) files")
set(CPACK_PACKAGE_DESCRIPTION
  "iconmill writes a Windows icon beside each image it is given, holding the\n"
  "picture at 256, 16, 32, 48, 64 and 128 pixels as 8-bit RGBA with its alpha.\n"
  "It reads PNG, JPEG, GIF, WebP, SVG (drawn at each size), ICO and CUR, BMP,\n"
  "TIFF, PSD, AVIF and HEIF. It has no options: every argument is a file to\n"
  "convert, and a file that fails never stops the ones after it.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
include(CPack)
