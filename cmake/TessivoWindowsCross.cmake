# The MinGW-w64 cross build (windows-cross preset): what of the program needs
# no third-party library, or only header-only ones, compiled for Windows, and
# its tests, run under Wine as the ctest label "windows".
#
# Built here: the core's foundation (logging, errors, files, user folders,
# threads, JSON stores, the configuration, the history store and the
# credential store on the Credential Manager), the hotkey notation and
# push-to-talk, the Windows platform classes (hotkey listener, text injector,
# the window hints on native windows) and the elevation of the start-up.
# Not built here: anything that needs Qt, PortAudio, curl, PCRE2, ICU or
# oneDNN (the full Windows build uses MSVC and vcpkg, see the README).
#
# A source file added to one of the lists in src/ that belongs to the parts
# above is added here too.

find_package(Threads REQUIRED)

# nlohmann-json and CLI11 are header-only; the compiled parts of spdlog and fmt
# are built once from their headers (cmake/windows/spdlog_fmt.cpp: their
# header-only mode would compile them again in every file that logs). Their
# Debian headers are architecture-independent; only their own folders are put
# on the include path, never the host's /usr/include.
set(_tessivo_host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${_tessivo_host_headers}")
foreach(dir nlohmann spdlog fmt CLI)
    if(NOT EXISTS "/usr/include/${dir}")
        message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps")
    endif()
    if(NOT EXISTS "${_tessivo_host_headers}/${dir}")
        file(CREATE_LINK "/usr/include/${dir}" "${_tessivo_host_headers}/${dir}" SYMBOLIC)
    endif()
endforeach()
add_library(tessivo_spdlog_fmt STATIC "${PROJECT_SOURCE_DIR}/cmake/windows/spdlog_fmt.cpp")
target_include_directories(tessivo_spdlog_fmt SYSTEM PUBLIC "${_tessivo_host_headers}")
target_compile_definitions(tessivo_spdlog_fmt PUBLIC SPDLOG_COMPILED_LIB)
add_library(tessivo_header_only INTERFACE)
target_link_libraries(tessivo_header_only INTERFACE tessivo_spdlog_fmt)
foreach(name nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt CLI11::CLI11)
    add_library(${name} ALIAS tessivo_header_only)
endforeach()

set(TESSIVO_APP_BUILD "dev")
set(_src "${PROJECT_SOURCE_DIR}/src")

add_library(tessivo_core STATIC
    ${_src}/core/logging.cpp
    ${_src}/core/errors.cpp
    ${_src}/core/quote.cpp
    ${_src}/core/choices.cpp
    ${_src}/core/file_io.cpp
    ${_src}/core/user_paths.cpp
    ${_src}/core/named_thread.cpp
    ${_src}/core/json_file.cpp
    ${_src}/core/timestamp.cpp
    ${_src}/core/one_shot_timer.cpp
    ${_src}/core/json_writer.cpp
    ${_src}/core/history_store.cpp
    ${_src}/core/windows_text.cpp
    ${_src}/core/credential_store_windows.cpp
)
target_include_directories(tessivo_core PUBLIC ${_src})
target_compile_definitions(tessivo_core PUBLIC TESSIVO_APP_BUILD="${TESSIVO_APP_BUILD}" TESSIVO_SENTRY_DSN="")
target_link_libraries(tessivo_core PUBLIC tessivo_header_only Threads::Threads PRIVATE advapi32 dbghelp)

add_library(tessivo_platform_contracts INTERFACE)
target_include_directories(tessivo_platform_contracts INTERFACE ${_src})

add_library(tessivo_platform STATIC
    ${_src}/platform/hotkey_notation.cpp
    ${_src}/platform/push_to_talk.cpp
    ${_src}/platform/windows/windows_keyboard_hook.cpp
    ${_src}/platform/windows/windows_hotkey_listener.cpp
    ${_src}/platform/windows/windows_clipboard.cpp
    ${_src}/platform/windows/windows_text_injector.cpp
    ${_src}/platform/windows/windows_window_hints.cpp
    ${_src}/platform/windows/windows_window_drag.cpp
)
target_link_libraries(tessivo_platform PUBLIC tessivo_platform_contracts tessivo_core PRIVATE user32 gdi32 comctl32)

add_library(tessivo_elevation STATIC ${_src}/app/elevation.cpp)
target_link_libraries(tessivo_elevation PUBLIC tessivo_core PRIVATE shell32 user32)

if(TESSIVO_BUILD_TESTS)
    enable_testing()
    find_package(GTest REQUIRED)
    find_program(TESSIVO_WINE NAMES wine wine64 PATHS /usr/lib/wine REQUIRED)

    # Services: the X server the Wine display driver draws on, and one fresh
    # Wine prefix for the whole run (creating one takes seconds, so the tests
    # share it; every test still makes its own folders and windows).
    set(TESSIVO_SERVICE_DIR "${CMAKE_BINARY_DIR}/services")
    file(MAKE_DIRECTORY "${TESSIVO_SERVICE_DIR}")
    string(MD5 _tessivo_dir_hash "${CMAKE_BINARY_DIR}")
    string(SUBSTRING "${_tessivo_dir_hash}" 0 4 _tessivo_hex)
    math(EXPR TESSIVO_TEST_DISPLAY "0x${_tessivo_hex} % 800 + 100")
    set(_svc "${PROJECT_SOURCE_DIR}/tests/support/services")
    set(_xvfb_env "DISPLAY=:${TESSIVO_TEST_DISPLAY}" "XAUTHORITY=${TESSIVO_SERVICE_DIR}/xvfb/Xauthority")
    set(_wine_env "WINEPREFIX=${TESSIVO_SERVICE_DIR}/wine/prefix" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml="
                  "TESSIVO_WINE=${TESSIVO_WINE}")
    # The Wine tests run one after another; the server resets between them, so
    # each starts with the pointer, keys and keyboard mapping fresh.
    add_test(NAME service.xvfb.start
        COMMAND ${_svc}/xvfb start ${TESSIVO_SERVICE_DIR}/xvfb ${TESSIVO_TEST_DISPLAY} reset)
    add_test(NAME service.xvfb.stop COMMAND ${_svc}/xvfb stop ${TESSIVO_SERVICE_DIR}/xvfb ${TESSIVO_TEST_DISPLAY})
    add_test(NAME service.wine.start COMMAND ${_svc}/wine start ${TESSIVO_SERVICE_DIR}/wine)
    add_test(NAME service.wine.stop COMMAND ${_svc}/wine stop ${TESSIVO_SERVICE_DIR}/wine)
    set_tests_properties(service.xvfb.start PROPERTIES FIXTURES_SETUP svc_xvfb LABELS service ENVIRONMENT "${_xvfb_env}")
    set_tests_properties(service.xvfb.stop PROPERTIES FIXTURES_CLEANUP svc_xvfb LABELS service ENVIRONMENT "${_xvfb_env}")
    set_tests_properties(service.wine.start PROPERTIES FIXTURES_SETUP svc_wine FIXTURES_REQUIRED svc_xvfb
        LABELS service ENVIRONMENT "${_xvfb_env};${_wine_env}" TIMEOUT 180)
    set_tests_properties(service.wine.stop PROPERTIES FIXTURES_CLEANUP svc_wine FIXTURES_REQUIRED svc_xvfb
        LABELS service ENVIRONMENT "${_xvfb_env};${_wine_env}" TIMEOUT 60)

    # Every Windows executable a test starts runs through Wine.
    set(CMAKE_CROSSCOMPILING_EMULATOR "${_svc}/wine;run")
    set(TESSIVO_WINDOWS_TEST_ENV ${_xvfb_env} ${_wine_env})

    add_subdirectory(tests/windows)
endif()
