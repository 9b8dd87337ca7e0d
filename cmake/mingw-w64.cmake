# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model, so std::thread and
# std::mutex work). Use: cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Tests run under Wine through scripts/wine-run.sh (see scripts/wine-prefix.sh).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PROVAR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PROVAR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PROVAR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PROVAR_MINGW_TRIPLE}-windres)

# Headers, libraries and CMake packages come only from the MinGW sysroot, never from the Linux
# system (a Linux libgtest.a or sqlite3 would be found and fail at link time). Programs such as
# python3 still come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${PROVAR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C99 printf family of the MinGW runtime, not msvcrt's: "%e" writes two exponent digits
# (msvcrt writes three) and "%zu"/"%Lg" work, so output matches the Linux build.
set(CMAKE_C_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")

# Fully static: libstdc++, libgcc and winpthread go into each .exe, so a station PC needs
# nothing beside the programs but the DLLs every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# add_test() and gtest_discover_tests() run .exe files through Wine.
get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR
  ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ABSOLUTE)
