# Run after a test binary is linked: lists its Google Test suites and writes
# one ctest test per suite (a process per suite, not per case).
#   BIN      the test binary            NAME    prefix of the ctest names
#   OUT      the file to write          PROPS   extra set_tests_properties arguments (;-list)
#   EXCLUDE  regex of suites run elsewhere (left out)
execute_process(COMMAND ${BIN} --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc
  TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BIN} --gtest_list_tests failed (${rc}):\n${listing}\n${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(content "# Generated from ${BIN} --gtest_list_tests\n")
set(count 0)
foreach(line IN LISTS lines)
  # Suite lines start at column 0 and end with '.', typed ones add "  # TypeParam = ...".
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    if(EXCLUDE AND suite MATCHES "${EXCLUDE}")
      continue()
    endif()
    string(APPEND content "add_test([=[${NAME}.${suite}]=] [=[${BIN}]=] [=[--gtest_filter=${suite}.*]=] --gtest_color=no)\n")
    string(APPEND content "set_tests_properties([=[${NAME}.${suite}]=] PROPERTIES ${PROPS})\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${BIN} lists no test suite")
endif()
file(WRITE "${OUT}.tmp" "${content}")
file(RENAME "${OUT}.tmp" "${OUT}")
