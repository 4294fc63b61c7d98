# What `cmake --install` puts where on Linux, and the Debian package made of it
# (cpack -G DEB; scripts/package builds it from a release build):
#   bin/tessivo, bin/tessivo-transcribe                (their own folders' CMakeLists)
#   share/applications/<APP_ID>.desktop
#   share/icons/hicolor/<n>x<n>/apps/<APP_ID>.png, scalable/apps/<APP_ID>.svg
#   share/metainfo/<APP_ID>.metainfo.xml               releases from CHANGELOG.md
#   share/man/man1/tessivo.1.gz, tessivo-transcribe.1.gz
#   share/tessivo/assets/icon_source.png               the About tab's icon (a link to the 512 px one)
#   share/doc/tessivo/copyright, changelog.gz
include(GNUInstallDirs)
include(TessivoChangelog)

set(TESSIVO_PACKAGE_MAINTAINER "The Tessivo developers <tessivo@users.noreply.github.com>" CACHE STRING
    "Maintainer of the Debian package (\"Name <address>\")")
set(TESSIVO_SOURCE_URL "https://github.com/tessivo/tessivo" CACHE STRING
    "The source repository's web address (AppStream metadata)")
set(TESSIVO_SCREENSHOT_URL "https://raw.githubusercontent.com/tessivo/tessivo/v${PROJECT_VERSION}/docs/screenshots"
    CACHE STRING "Where the screenshots in docs/screenshots are published (AppStream metadata)")

set(_assets "${PROJECT_SOURCE_DIR}/assets")
set(_out "${PROJECT_BINARY_DIR}/install-data")
file(MAKE_DIRECTORY "${_out}")

tessivo_read_changelog("${PROJECT_SOURCE_DIR}/CHANGELOG.md"
    METAINFO TESSIVO_METAINFO_RELEASES
    DEBIAN _debian_changelog
    MAINTAINER "${TESSIVO_PACKAGE_MAINTAINER}"
    PACKAGE tessivo
    DATE_OF ${PROJECT_VERSION} TESSIVO_RELEASE_DATE)
if(TESSIVO_RELEASE_DATE STREQUAL "")
    message(FATAL_ERROR "CHANGELOG.md has no section \"## [${PROJECT_VERSION}] - <date>\" for the project's version")
endif()

# Desktop entry, icons.
install(FILES "${_assets}/linux/${TESSIVO_APP_ID}.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
foreach(size 16 24 32 48 64 128 256 512)
    install(FILES "${_assets}/icons/hicolor/${size}x${size}/apps/${TESSIVO_APP_ID}.png"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
endforeach()
install(FILES "${_assets}/icons/hicolor/scalable/apps/${TESSIVO_APP_ID}.svg"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
# The About tab looks for assets/icon_source.png beside share/tessivo; the
# 512 px icon is the same picture.
install(CODE "
    set(_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/tessivo/assets\")
    file(MAKE_DIRECTORY \"\${_dir}\")
    file(CREATE_LINK \"../../icons/hicolor/512x512/apps/${TESSIVO_APP_ID}.png\" \"\${_dir}/icon_source.png\" SYMBOLIC)
    message(STATUS \"Installing: \${_dir}/icon_source.png\")
")

# AppStream metadata.
configure_file("${_assets}/linux/${TESSIVO_APP_ID}.metainfo.xml.in" "${_out}/${TESSIVO_APP_ID}.metainfo.xml" @ONLY)
install(FILES "${_out}/${TESSIVO_APP_ID}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")

# Manual pages and the Debian changelog, compressed without a time stamp (so
# the same sources give the same package).
file(WRITE "${_out}/changelog" "${_debian_changelog}")
set(_compressed "")
foreach(page tessivo tessivo-transcribe)
    configure_file("${PROJECT_SOURCE_DIR}/docs/man/${page}.1.in" "${_out}/${page}.1" @ONLY)
    list(APPEND _compressed "${_out}/${page}.1")
endforeach()
list(APPEND _compressed "${_out}/changelog")
set(_gz "")
foreach(file IN LISTS _compressed)
    add_custom_command(OUTPUT "${file}.gz"
        COMMAND gzip -9 -n -c "${file}" > "${file}.gz"
        DEPENDS "${file}" VERBATIM)
    list(APPEND _gz "${file}.gz")
endforeach()
add_custom_target(tessivo_install_data ALL DEPENDS ${_gz})
install(FILES "${_out}/tessivo.1.gz" "${_out}/tessivo-transcribe.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# Copyright in Debian's machine-readable form, from LICENSE.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" _license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _holder "${_license}")
set(_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^MIT License\n\nCopyright[^\n]*\n\n" "" _license "${_license}")
string(STRIP "${_license}" _license)
string(REGEX REPLACE "\n\n" "\n.\n" _license "${_license}")
string(REGEX REPLACE "\n" "\n " _license "${_license}")
file(WRITE "${_out}/copyright"
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: Tessivo\n"
    "Source: ${TESSIVO_SOURCE_URL}\n\n"
    "Files: *\n"
    "Copyright: ${_holder}\n"
    "License: Expat\n ${_license}\n")
install(FILES "${_out}/copyright" "${_out}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

include(TessivoPackaging)
