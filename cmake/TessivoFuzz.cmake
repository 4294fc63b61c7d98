# libFuzzer targets for the program's parsers of outside input (stores, CSV,
# peers' answers, archives). They need clang with its libFuzzer runtime; without
# it they are skipped. The code under test is compiled once more with clang,
# instrumented (fuzzer coverage, AddressSanitizer, UndefinedBehaviorSanitizer),
# into one library that every target links.
#
# Each target runs as a ctest test with a fixed seed and a fixed number of runs
# from a committed seed corpus, so every machine tries the same inputs.

find_program(TESSIVO_FUZZ_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
set(TESSIVO_FUZZ_RUNS 10000 CACHE STRING "Inputs each parser fuzz test tries")
if(TESSIVO_FUZZ_CLANGXX AND NOT DEFINED TESSIVO_FUZZ_WORKS)
    set(_probe_dir ${CMAKE_BINARY_DIR}/fuzz_probe)
    file(MAKE_DIRECTORY ${_probe_dir})
    file(WRITE ${_probe_dir}/probe.cpp
        "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
    execute_process(COMMAND ${TESSIVO_FUZZ_CLANGXX} -fsanitize=fuzzer,address,undefined ${_probe_dir}/probe.cpp
                            -o ${_probe_dir}/probe
                    RESULT_VARIABLE _probe_result OUTPUT_QUIET ERROR_QUIET)
    if(_probe_result EQUAL 0)
        set(TESSIVO_FUZZ_WORKS ON CACHE INTERNAL "")
    else()
        set(TESSIVO_FUZZ_WORKS OFF CACHE INTERNAL "")
        message(STATUS "clang cannot build libFuzzer targets here: the parser fuzz tests are skipped")
    endif()
endif()

set(TESSIVO_FUZZ_FLAGS -std=c++20 -O1 -gline-tables-only -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined -I${PROJECT_SOURCE_DIR}/src -I${PROJECT_BINARY_DIR}/generated -I${PROJECT_SOURCE_DIR}/tests
    -DTESSIVO_SENTRY_DSN="")
set(TESSIVO_FUZZ_PACKAGES spdlog fmt libsecret-1 icu-uc libpcre2-8 libcurl libzip libcrypto)

# tessivo_fuzz_library(<name> SOURCES <files...> [FLAGS <extra compile flags...>])
# Compiles the sources (one command each, so they build in parallel) into
# <name>.a under the build tree.
function(tessivo_fuzz_library name)
    # A sanitizer build leaves them out: they carry sanitizers of their own.
    if(NOT TESSIVO_FUZZ_WORKS OR TESSIVO_SANITIZE)
        return()
    endif()
    cmake_parse_arguments(F "" "" "SOURCES;FLAGS" ${ARGN})
    execute_process(COMMAND pkg-config --cflags ${TESSIVO_FUZZ_PACKAGES} OUTPUT_VARIABLE _cflags
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(_cflags UNIX_COMMAND "${_cflags}")
    set(_dir ${CMAKE_BINARY_DIR}/fuzz/${name})
    file(MAKE_DIRECTORY ${_dir})
    set(_objects)
    foreach(src IN LISTS F_SOURCES)
        file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${src})
        string(REPLACE "/" "_" _obj ${_rel})
        set(_obj ${_dir}/${_obj}.o)
        add_custom_command(OUTPUT ${_obj}
            COMMAND ${TESSIVO_FUZZ_CLANGXX} ${TESSIVO_FUZZ_FLAGS} ${F_FLAGS} ${_cflags} -MD -MF ${_obj}.d
                    -c ${src} -o ${_obj}
            DEPENDS ${src} DEPFILE ${_obj}.d
            COMMENT "Fuzz build: ${_rel}" VERBATIM)
        list(APPEND _objects ${_obj})
    endforeach()
    set(_lib ${_dir}/lib${name}.a)
    add_custom_command(OUTPUT ${_lib}
        COMMAND ${CMAKE_COMMAND} -E rm -f ${_lib}
        COMMAND ${CMAKE_AR} qcs ${_lib} ${_objects}
        DEPENDS ${_objects} VERBATIM)
    add_custom_target(${name} DEPENDS ${_lib})
    set_property(GLOBAL PROPERTY TESSIVO_FUZZ_LIB_${name} ${_lib})
endfunction()

# tessivo_fuzz_test(<name> LABEL <label> SOURCE <harness.cpp> SEEDS <folder>
#                   [LIBRARY <fuzz library>] [MAX_LEN <bytes>] [RUNS <n>])
# Builds the harness into a libFuzzer binary and registers <label>.<name>,
# which runs it from the seeds with a fixed seed and number of runs.
function(tessivo_fuzz_test name)
    if(NOT TESSIVO_FUZZ_WORKS OR TESSIVO_SANITIZE)
        return()
    endif()
    cmake_parse_arguments(F "" "LABEL;SOURCE;SEEDS;LIBRARY;MAX_LEN;RUNS" "" ${ARGN})
    if(NOT F_MAX_LEN)
        set(F_MAX_LEN 4096)
    endif()
    if(NOT F_RUNS)
        set(F_RUNS ${TESSIVO_FUZZ_RUNS})
    endif()
    execute_process(COMMAND pkg-config --cflags ${TESSIVO_FUZZ_PACKAGES} OUTPUT_VARIABLE _cflags
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND pkg-config --libs ${TESSIVO_FUZZ_PACKAGES} OUTPUT_VARIABLE _libs
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(_cflags UNIX_COMMAND "${_cflags}")
    separate_arguments(_libs UNIX_COMMAND "${_libs}")
    set(_bin ${CMAKE_CURRENT_BINARY_DIR}/${name})
    set(_deps ${F_SOURCE})
    set(_link)
    if(F_LIBRARY)
        get_property(_lib GLOBAL PROPERTY TESSIVO_FUZZ_LIB_${F_LIBRARY})
        list(APPEND _deps ${_lib} ${F_LIBRARY})
        set(_link ${_lib})
    endif()
    add_custom_command(OUTPUT ${_bin}
        COMMAND ${TESSIVO_FUZZ_CLANGXX} ${TESSIVO_FUZZ_FLAGS} -fsanitize=fuzzer ${_cflags} -MD -MF ${_bin}.d
                ${F_SOURCE} ${_link} ${_libs} -lpthread -o ${_bin}
        DEPENDS ${_deps} DEPFILE ${_bin}.d
        COMMENT "Building the fuzz target ${name} with clang" VERBATIM)
    add_custom_target(fuzz_${name} ALL DEPENDS ${_bin})
    set_property(GLOBAL APPEND PROPERTY TESSIVO_TEST_TARGETS_${F_LABEL} fuzz_${name})
    add_test(NAME ${F_LABEL}.${name}
        COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/fuzz/run_fuzz.sh ${_bin} ${F_SEEDS}
                ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus ${F_RUNS} ${F_MAX_LEN})
    tessivo_test_properties(${F_LABEL}.${name} LABEL ${F_LABEL} TIMEOUT 300)
endfunction()
