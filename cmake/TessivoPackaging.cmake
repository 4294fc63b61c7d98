# The Debian package (cpack -G DEB in a release build; scripts/package does it
# all). The runtime dependencies come from the binaries (dpkg-shlibdeps); the
# version from project(VERSION).
set(CPACK_PACKAGE_NAME "tessivo")
set(CPACK_PACKAGE_VENDOR "The Tessivo developers")
set(CPACK_PACKAGE_CONTACT "${TESSIVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "voice input for the desktop, recognised on your computer")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB")
set(CPACK_OUTPUT_FILE_PREFIX "${PROJECT_BINARY_DIR}/packages")

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TESSIVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${TESSIVO_WEBSITE_HOST}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# xdotool types the text; the PulseAudio plugin of ALSA lets PortAudio record
# through the desktop's sound server (PulseAudio or PipeWire).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdotool, libasound2-plugins")
# The extended description; cpack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tessivo shows a small card that floats above all windows without taking the
keyboard focus. A global hotkey (toggle or push-to-talk) records the
microphone; the speech is recognised on the machine by a Whisper model on the
CPU; personal word corrections are applied; a language model, online or on
the machine, may clean the text up or translate it when enabled; and the result is typed into
the application that has the focus.

The package also holds tessivo-transcribe, which recognises the speech in
audio files from the command line.")
include(CPack)
