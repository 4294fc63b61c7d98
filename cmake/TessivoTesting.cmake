# Test registration helpers.
#
# Services (X server, audio server, Secret Service, ...) are ctest fixtures:
# a start test and a stop test per service, with everything the service
# keeps under ${TESSIVO_SERVICE_DIR}/<name>. A test that names a service
# gets the fixture and the service's environment, so `ctest -L <area>`
# starts exactly what the selected tests need.
find_package(GTest REQUIRED)

# cpp-httplib (header only) for the loopback servers that stand in for network
# peers in tests (tests/support/local_server.h).
pkg_check_modules(TESSIVO_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
add_library(tessivo::httplib ALIAS PkgConfig::TESSIVO_HTTPLIB)

set(TESSIVO_SERVICE_DIR "${CMAKE_BINARY_DIR}/services")
file(MAKE_DIRECTORY "${TESSIVO_SERVICE_DIR}")

# A display number private to this build tree, so several build trees can
# run their X-server tests side by side.
string(MD5 _tessivo_dir_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_tessivo_dir_hash}" 0 4 _tessivo_hex)
math(EXPR TESSIVO_TEST_DISPLAY "0x${_tessivo_hex} % 800 + 100")

# tessivo_service(<name> START <cmd...> STOP <cmd...> [ENV <K=V>...])
function(tessivo_service name)
    cmake_parse_arguments(S "" "" "START;STOP;ENV" ${ARGN})
    add_test(NAME service.${name}.start COMMAND ${S_START})
    add_test(NAME service.${name}.stop COMMAND ${S_STOP})
    set_tests_properties(service.${name}.start PROPERTIES
        FIXTURES_SETUP svc_${name} LABELS service ENVIRONMENT "${S_ENV}" TIMEOUT 60)
    set_tests_properties(service.${name}.stop PROPERTIES
        FIXTURES_CLEANUP svc_${name} LABELS service ENVIRONMENT "${S_ENV}" TIMEOUT 60)
    set_property(GLOBAL PROPERTY TESSIVO_SERVICE_ENV_${name} "${S_ENV}")
endfunction()

# tessivo_test_properties(<test> LABEL <area> [SERVICES <svc>...] [FIXTURES <fixture>...]
#                         [ENV <K=V>...] [TIMEOUT <s>])
# Labels, fixtures and environment for a test registered by any means.
# FIXTURES names further ctest fixtures the test requires (appended, so they
# add to the services' fixtures rather than replace them).
function(tessivo_test_properties test)
    cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SERVICES;FIXTURES;ENV" ${ARGN})
    if(NOT T_LABEL)
        message(FATAL_ERROR "test ${test} needs a LABEL")
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    # OpenMP threads sleep instead of spinning while they wait: tests run side by
    # side, and spinning workers of one test would starve the time-sensitive
    # ones (X11 delivery, the dictation watchdog) of the machine's cores.
    set(env "OMP_WAIT_POLICY=PASSIVE" ${TESSIVO_SANITIZER_TEST_ENV} ${T_ENV} "TESSIVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
        "TESSIVO_BINARY_DIR=${CMAKE_BINARY_DIR}")
    set(fixtures ${T_FIXTURES})
    foreach(svc IN LISTS T_SERVICES)
        get_property(svc_env GLOBAL PROPERTY TESSIVO_SERVICE_ENV_${svc})
        list(APPEND env ${svc_env})
        list(APPEND fixtures svc_${svc})
    endforeach()
    set_tests_properties(${test} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
    if(fixtures)
        set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED "${fixtures}")
    endif()
endfunction()

# tessivo_gtest(<target> LABEL <area> SOURCES <src...> [LIBS <lib...>]
#               [SERVICES <svc...>] [FIXTURES <fixture...>] [ENV <K=V>...] [TIMEOUT <s>])
# One GoogleTest executable registered as one ctest test named <area>.<target>.
function(tessivo_gtest target)
    cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;SERVICES;FIXTURES;ENV" ${ARGN})
    add_executable(${target} ${T_SOURCES})
    target_link_libraries(${target} PRIVATE ${T_LIBS} tessivo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    set_property(GLOBAL APPEND PROPERTY TESSIVO_TEST_TARGETS_${T_LABEL} ${target})
    add_test(NAME ${T_LABEL}.${target} COMMAND ${target} --gtest_color=no)
    set(extra "")
    if(T_TIMEOUT)
        list(APPEND extra TIMEOUT ${T_TIMEOUT})
    endif()
    tessivo_test_properties(${T_LABEL}.${target} LABEL ${T_LABEL} SERVICES ${T_SERVICES} FIXTURES ${T_FIXTURES}
        ENV ${T_ENV} ${extra})
endfunction()
