# The CPU build's shipped libraries: Zig's clang (PyPI's ziglang, run as python3 -m ziglang)
# for Linux with an old glibc, so that they load wherever Java runs. QUARVEL_ZIG_TARGET names
# the target, x86_64-linux-gnu.2.17 or aarch64-linux-gnu.2.17; cmake/zig/ holds a compiler
# wrapper for each.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${QUARVEL_ZIG_TARGET}")
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/${QUARVEL_ZIG_TARGET}-c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig/zig-ranlib CACHE FILEPATH "")
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUARVEL_ZIG_TARGET)
# Programs and libraries of the host, headers of the host's JDK (they are the same everywhere).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Tests of another processor's build run under qemu's user-mode emulation, against the
# cross C library that Debian's libc6-<arch>-cross installs.
execute_process(COMMAND uname -m OUTPUT_VARIABLE host_processor OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT CMAKE_SYSTEM_PROCESSOR STREQUAL host_processor)
  find_program(QUARVEL_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
  if(QUARVEL_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUARVEL_QEMU} -L /usr/${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
  endif()
endif()
# Tests are listed when ctest runs, not while building.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
