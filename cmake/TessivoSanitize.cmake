# Sanitizer builds (presets asan and tsan): TESSIVO_SANITIZE=address builds
# everything with AddressSanitizer and UndefinedBehaviorSanitizer, =thread
# with ThreadSanitizer. Every finding stops the test that made it.
#
# TESSIVO_SANITIZER_TEST_ENV is the environment every test gets
# (cmake/TessivoTesting.cmake).
set(TESSIVO_SANITIZER_TEST_ENV "")
if(NOT TESSIVO_SANITIZE)
    return()
endif()
if(MSVC)
    message(FATAL_ERROR "TESSIVO_SANITIZE: sanitizer builds need GCC or clang")
endif()

if(TESSIVO_SANITIZE STREQUAL "address")
    # UBSan's null and alignment checks would double the build's time: ASan
    # reports a null dereference itself, and x86 does not fault on alignment.
    set(_flags -fsanitize=address,undefined -fno-sanitize=null,alignment -fno-sanitize-recover=all)
    # No leak check at exit: the program leaves through _Exit without freeing
    # (docs/ARCHITECTURE.md), and the audio and Qt plugins that system
    # libraries load and unload leave allocations in modules that no longer
    # exist, which no suppression can name.
    set(TESSIVO_SANITIZER_TEST_ENV
        "ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:detect_leaks=0"
        "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
elseif(TESSIVO_SANITIZE STREQUAL "thread")
    set(_flags -fsanitize=thread)
    # ignore_noninstrumented_modules: what the system libraries (GLib and
    # GDBus, libdbus, Qt, PulseAudio) do through the functions
    # ThreadSanitizer intercepts (malloc, memset, pthread_mutex_lock, ...) is
    # not checked. They are not built with it and order their threads through
    # atomics and futexes it cannot see, so memory one of their threads
    # allocates and another uses looks unordered; every access of our own code
    # is still checked, on every thread.
    set(TESSIVO_SANITIZER_TEST_ENV
        "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan.supp"
        # GCC's OpenMP runtime is not instrumented: ThreadSanitizer cannot see
        # its barriers and would report every parallel loop. The runtime's
        # parallel regions run on one thread here (the program's own threads
        # are unaffected).
        "OMP_THREAD_LIMIT=1")
else()
    message(FATAL_ERROR "TESSIVO_SANITIZE: '${TESSIVO_SANITIZE}' is not address, thread or empty")
endif()
# GCC's flow analysis under the sanitizers' instrumentation reports
# "may be used uninitialized" in the standard library (std::regex,
# std::function) where nothing is.
add_compile_options(${_flags} -fno-omit-frame-pointer -Wno-maybe-uninitialized)
add_link_options(${_flags})
