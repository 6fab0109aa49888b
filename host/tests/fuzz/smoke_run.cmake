# The smoke run of one fuzz target (cmake -P). libFuzzer writes every new input into its first
# corpus folder, so it starts from a fresh copy of the seeds in the build tree and the checked-in
# seeds stay as they are. A crash, a leak or a sanitizer report ends the run with a failure and
# leaves the input in ARTIFACTS. The target's own standard error is closed (libFuzzer and the
# sanitizers report on a copy of it): the gate writes one line for every call with a wrong key.
file(REMOVE_RECURSE ${CORPUS})
file(MAKE_DIRECTORY ${CORPUS} ${ARTIFACTS})
file(COPY ${SEEDS}/ DESTINATION ${CORPUS})
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -close_fd_mask=2 -print_final_stats=1
          -artifact_prefix=${ARTIFACTS}/ ${CORPUS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); the input that failed is kept in ${ARTIFACTS}")
endif()
