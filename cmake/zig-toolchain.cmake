# The CPU build's shipped libraries: Zig's clang (PyPI's ziglang, run as python3 -m ziglang)
# for Linux with an old glibc, so that they load wherever Java runs. QUARVEL_ZIG_TARGET names
# the target, x86_64-linux-gnu.2.17, aarch64-linux-gnu.2.17 or x86_64-windows-gnu;
# cmake/zig/ holds a compiler wrapper for each.
if(QUARVEL_ZIG_TARGET MATCHES "windows")
  set(CMAKE_SYSTEM_NAME Windows)
else()
  set(CMAKE_SYSTEM_NAME Linux)
endif()
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${QUARVEL_ZIG_TARGET}")
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/${QUARVEL_ZIG_TARGET}-c++)
if(CMAKE_SYSTEM_NAME STREQUAL Windows)
  set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/${QUARVEL_ZIG_TARGET}-cc)  # for GoogleTest's project
  # Zig's clang writes CodeView debug information, with the build's paths, for Windows unasked.
  set(CMAKE_CXX_FLAGS_INIT -g0)
  set(CMAKE_C_FLAGS_INIT -g0)
endif()
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig/zig-ranlib CACHE FILEPATH "")
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUARVEL_ZIG_TARGET)
# Programs and libraries of the host, headers of the host's JDK (they are the same everywhere).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Tests of another processor's build run under qemu's user-mode emulation, against the
# cross C library that Debian's libc6-<arch>-cross installs.
# Those of the Windows build under Wine (cmake/wine/run, with a Wine prefix in the build).
execute_process(COMMAND uname -m OUTPUT_VARIABLE host_processor OUTPUT_STRIP_TRAILING_WHITESPACE)
if(CMAKE_SYSTEM_NAME STREQUAL Windows)
  find_program(QUARVEL_WINE wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  if(QUARVEL_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine/run ${CMAKE_BINARY_DIR}/wine-prefix)
  endif()
elseif(NOT CMAKE_SYSTEM_PROCESSOR STREQUAL host_processor)
  find_program(QUARVEL_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
  if(QUARVEL_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUARVEL_QEMU} -L /usr/${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
  endif()
endif()
# Tests are listed when ctest runs, not while building.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
