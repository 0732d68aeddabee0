# Runs the blur tests on an emulated processor without AVX2 (qemu's Nehalem model) and
# checks that they pass and that no instruction the emulator translated uses a 256-bit
# register: qemu may execute AVX2 whatever the model, so the proof is what ran.
#   cmake -DQEMU=qemu-x86_64 -DTESTS=<quarvel_tests> -DLOG=<file> -P run_on_old_processor.cmake
execute_process(COMMAND ${QEMU} -cpu Nehalem -d in_asm -D ${LOG} ${TESTS} "--gtest_filter=Engines/*"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the blur tests failed on a Nehalem: ${status}")
endif()
file(STRINGS ${LOG} wide REGEX "%ymm|%zmm")
list(LENGTH wide count)
if(count GREATER 0)
  list(GET wide 0 first)
  message(FATAL_ERROR "${count} translated instructions use 256- or 512-bit registers, the first: ${first}")
endif()
# The same search finds the AVX2 code where the model has it, so finding none means something.
execute_process(COMMAND ${QEMU} -cpu max -d in_asm -D ${LOG}.max ${TESTS} "--gtest_filter=Engines/*hostAvx2*"
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
file(STRINGS ${LOG}.max wideOnMax REGEX "%ymm")
list(LENGTH wideOnMax countOnMax)
if(NOT status EQUAL 0 OR countOnMax EQUAL 0)
  message(FATAL_ERROR "the AVX2 code did not run, or did not show, on qemu's max model (status ${status})")
endif()
file(SIZE ${LOG} bytes)
message("old processor: the blur tests passed on qemu's Nehalem model; ${bytes} bytes of translated code, none of it "
  "AVX (the max model ran ${countOnMax} AVX2 instructions of the same code)")
