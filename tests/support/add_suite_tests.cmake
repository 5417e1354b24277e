# Run after a test program is linked (cmake -P): lists its tests and writes
# the CTest file that runs each of its suites as one test, in one process.
# A process of a sanitized test program costs a third of a second or more of
# start and leak check; a suite's tests share that.
#
# In: TEST_PROGRAM (the program), TEST_FOLDER (where it runs), TEST_FILE (the
# CTest file written), TEST_TIMEOUT (seconds a suite may take).
#
# A suite whose every test skipped counts as skipped: the program's main()
# then ends with the code HALVORN_ALL_SKIPPED_EXIT names.
execute_process(
  COMMAND "${TEST_PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_FOLDER}"
  TIMEOUT 120
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${TEST_FILE}")
  message(FATAL_ERROR "${TEST_PROGRAM} --gtest_list_tests failed (${result}):\n${listing}\n${errors}")
endif()

set(content "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite's line has no indent and ends with a dot, perhaps followed by a
  # comment naming the type of a typed suite.
  if(line MATCHES "^([^ ]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test([==[${suite}]==] [==[${TEST_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_FOLDER}]==]"
      " TIMEOUT ${TEST_TIMEOUT} SKIP_RETURN_CODE 77 ENVIRONMENT HALVORN_ALL_SKIPPED_EXIT=77)\n")
  endif()
endforeach()
file(WRITE "${TEST_FILE}.new" "${content}")
file(RENAME "${TEST_FILE}.new" "${TEST_FILE}")
