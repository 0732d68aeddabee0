# Builds the shipped CPU library for TARGET again in BINARY, from scratch, and fails unless
# its bytes are those of SHIPPED.
#   cmake -DSOURCE=<tree> -DBINARY=<folder> -DTARGET=<zig target> -DSHIPPED=<library> -P rebuild_and_compare.cmake
file(REMOVE_RECURSE ${BINARY})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY}
    -DCMAKE_TOOLCHAIN_FILE=${SOURCE}/cmake/zig-toolchain.cmake -DQUARVEL_ZIG_TARGET=${TARGET}
    -DQUARVEL_NATIVES_ONLY=ON -DCMAKE_BUILD_TYPE=Release -DQUARVEL_TESTS=OFF
  RESULT_VARIABLE status OUTPUT_QUIET)
if(status EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --target quarvel_cuda_cpu -j 4
    RESULT_VARIABLE status OUTPUT_QUIET)
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the second build failed")
endif()
cmake_path(GET SHIPPED FILENAME library)
file(SHA256 ${SHIPPED} first)
file(SHA256 ${BINARY}/cpu/${library} second)
if(NOT first STREQUAL second)
  message(FATAL_ERROR "two builds of ${TARGET} differ: ${first} and ${second}")
endif()
file(SIZE ${SHIPPED} bytes)
message("reproducible: ${TARGET}, ${bytes} bytes, SHA-256 ${first} both times")
file(REMOVE_RECURSE ${BINARY})
