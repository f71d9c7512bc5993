# cmake -D EXE=program -D DIR=its folder -D OUT=ctest file -D PROPS=a|b -D WEIGHT=n -P this
# (see talvo_gtest.cmake): lists a GoogleTest program's tests and writes the
# ctest file that runs them suite by suite.

# Tests per process at most: a suite larger than this is split, so that a
# long suite does not hold up the end of a parallel run.
set(_TALVO_GTEST_PART 6)
# A part counts as skipped only when every test in it skipped and nothing
# failed after: a pattern that matched any skip would hide a failure beside
# it. The leak checker's note on its suppressions may follow.
set(_skipped [=[\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*(-+\nSuppressions used:|$)]=])

execute_process(COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${EXE} failed (${rc}):\n${listing}\n${errors}")
endif()
# Drop the notes on typed and value-parameterised tests ("  # GetParam() = ..."),
# then read it line by line: "Suite." starts a suite, "  Test" is a test in it.
string(REGEX REPLACE "  #[^\n]*" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(tests_${suite} "")
  elseif(line MATCHES "^  +([^ ]+)$" AND NOT suite STREQUAL "")
    list(APPEND tests_${suite} "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()

string(REPLACE "|" ";" props "${PROPS}")
set(body "")
foreach(suite IN LISTS suites)
  list(LENGTH tests_${suite} count)
  if(count EQUAL 0)
    continue()
  endif()
  math(EXPR parts "(${count} + ${_TALVO_GTEST_PART} - 1) / ${_TALVO_GTEST_PART}")
  # Spread the tests evenly over the parts.
  math(EXPR per "(${count} + ${parts} - 1) / ${parts}")
  set(part 0)
  set(start 0)
  while(start LESS count)
    math(EXPR part "${part} + 1")
    list(SUBLIST tests_${suite} ${start} ${per} chunk)
    list(LENGTH chunk n)
  math(EXPR cost "${n} * ${WEIGHT}")
    math(EXPR start "${start} + ${per}")
    if(parts EQUAL 1)
      set(name "${suite}")
      set(filter "${suite}.*")
    else()
      set(name "${suite}[${part}/${parts}]")
      list(JOIN chunk ":" filter)
    endif()
    string(APPEND body
      "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${DIR}]==] COST ${cost}\n"
      "  SKIP_REGULAR_EXPRESSION \"${_skipped}\"")
    foreach(p IN LISTS props)
      string(APPEND body " [==[${p}]==]")
    endforeach()
    string(APPEND body ")\n")
  endwhile()
endforeach()
file(WRITE "${OUT}.tmp" "${body}")
file(RENAME "${OUT}.tmp" "${OUT}")
