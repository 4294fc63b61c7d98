# Cross build for 64-bit Windows with Debian's MinGW-w64 (the "posix" thread
# model, so std::thread and std::mutex work). Used by the windows-cross preset.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESSIVO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESSIVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSIVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSIVO_MINGW_TRIPLE}-windres)

# Libraries and headers come from the MinGW sysroot only (plus the Windows
# GoogleTest build that scripts/install-deps makes); programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TESSIVO_MINGW_TRIPLE} ${TESSIVO_WINDOWS_GTEST_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained executables: the compiler's runtime (libstdc++, libgcc,
# winpthreads) is linked in, so they run without extra DLLs on the path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
