# How a CUDA library of this project is linked, so that it loads on glibc 2.17 and needs
# nothing beyond glibc's own libraries: nvcc and GCC compile as usual, and only the final
# link moves to Zig's linker, which binds every libc symbol to its glibc 2.17 version (or
# fails, through --no-undefined, when a symbol is newer). GCC's C++ runtime goes in statically
# and Zig's libunwind stands in for libgcc_eh, which needs glibc 2.35's _dl_find_object;
# --gc-sections drops what the library never reaches (random_device's arc4random, 2.36).
# Included by the folder that defines the library: the link launcher is a folder setting.
set(QUARVEL_CUDA_LINKER ${PROJECT_SOURCE_DIR}/cmake/zig/x86_64-linux-gnu.2.17-cc)
execute_process(COMMAND python3 -m ziglang version RESULT_VARIABLE zig_status OUTPUT_QUIET ERROR_QUIET)
if(zig_status EQUAL 0 AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(CMAKE_CUDA_HOST_LINK_LAUNCHER ${QUARVEL_CUDA_LINKER})
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
    OUTPUT_VARIABLE QUARVEL_STATIC_LIBSTDCXX OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
  message(STATUS "CUDA libraries linked by ${CMAKE_CXX_COMPILER}: Zig (PyPI's ziglang) is not installed")
endif()

function(quarvel_link_cuda_library target)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CUDA LINK_DEPENDS ${QUARVEL_EXPORTS})
  target_link_options(${target} PRIVATE -Wl,--version-script=${QUARVEL_EXPORTS} -Wl,--no-undefined)
  if(CMAKE_CUDA_HOST_LINK_LAUNCHER STREQUAL QUARVEL_CUDA_LINKER)
    # Zig reads -lstdc++ as its own libc++, so GCC's archive is named by its path.
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/builds/cuda/single_threaded.cpp)
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
    target_link_libraries(${target} PRIVATE ${QUARVEL_STATIC_LIBSTDCXX} unwind)
  endif()
endfunction()
