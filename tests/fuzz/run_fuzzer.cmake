file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(
  COMMAND ${FUZZER} -seed=1 -max_total_time=${SECONDS} -print_final_stats=1 -artifact_prefix=${ARTIFACTS}
    ${SCRATCH} ${SEEDS}
  RESULT_VARIABLE status ERROR_VARIABLE log)
string(REGEX MATCH "stat::number_of_executed_units: [0-9]+" executions "${log}")
string(REGEX MATCH "cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[^ ]+" coverage "${log}")
message("fuzzer: ${executions}; final ${coverage}; exit ${status}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${log}")
endif()
