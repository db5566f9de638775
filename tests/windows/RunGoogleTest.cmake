# Runs one GoogleTest program under the emulator and passes only when it exits
# 0 and GoogleTest itself reports that its tests passed, so a program that dies
# quietly under Wine never counts as a pass.
#   cmake -DEMULATOR=... -DPROGRAM=... -DFILTER=... -P RunGoogleTest.cmake
execute_process(
  COMMAND ${EMULATOR} ${PROGRAM} --gtest_filter=${FILTER}
  RESULT_VARIABLE exitCode
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output
  TIMEOUT 880)
message("${output}")
if(NOT exitCode STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} ended with ${exitCode}")
endif()
if(NOT output MATCHES "\\[  PASSED  \\] [0-9]+ test" OR output MATCHES "\\[  FAILED  \\]")
  message(FATAL_ERROR "${PROGRAM}: GoogleTest did not report a pass")
endif()
