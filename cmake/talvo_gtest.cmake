# talvo_gtest_batches(TARGET [COST_PER_TEST n] [PROPERTIES prop value...])
# Registers a GoogleTest program with ctest as one test per suite, a large
# suite split into parts of a few tests each. A sanitizer build spends most
# of a short test's time starting the process, so one process per test would
# cost several times the tests' own work. Names stay "Suite" (or
# "Suite[2/3]"), so `ctest -R Suite` still picks a suite; the program itself
# takes --gtest_filter for one test.
#
# The tests are listed as the last step of building the program, beside the
# rest of the build, rather than one program after another when ctest starts.
# COST_PER_TEST (1 unless given) weighs a program's parts for a run without
# earlier timings, which starts the costliest first.
set(_TALVO_GTEST_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/talvo_gtest_list.cmake")

function(talvo_gtest_batches target)
  cmake_parse_arguments(ARG "" "COST_PER_TEST" "PROPERTIES" ${ARGN})
  if(NOT ARG_COST_PER_TEST)
    set(ARG_COST_PER_TEST 1)
  endif()
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches.cmake")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches_include.cmake")
  # A command argument cannot hold ';': the properties go through with '|'.
  string(REPLACE ";" "|" _props "${ARG_PROPERTIES}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "EXE=$<TARGET_FILE:${target}>" -D "DIR=${CMAKE_CURRENT_BINARY_DIR}"
      -D "OUT=${_out}" -D "PROPS=${_props}" -D "WEIGHT=${ARG_COST_PER_TEST}" -P "${_TALVO_GTEST_SCRIPT}"
    VERBATIM)
  # A changed listing script lists again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${_TALVO_GTEST_SCRIPT}")
  file(WRITE "${_include}"
"if(EXISTS [==[${_out}]==])
  include([==[${_out}]==])
else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()
