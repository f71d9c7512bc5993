# talvo_module(NAME [DEPS lib...])
# Makes one library from the folder's *.cpp files (a header-only one when
# there are none) and, when tests are on, one test program from its
# *_test.cpp files. Sources are globbed so that adding a
# file to a folder needs no edit here.
function(talvo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(_lib_sources "")
  set(_test_sources "")
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _test_sources ${f})
    else()
      list(APPEND _lib_sources ${f})
    endif()
  endforeach()

  if(_lib_sources)
    add_library(${name} STATIC ${_lib_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    # Headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(TARGET talvo_bench_deps)
    target_link_libraries(talvo_bench_deps INTERFACE ${name})
  endif()

  if(TALVO_TESTS AND _test_sources)
    add_executable(${name}_tests ${_test_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} talvo_test_util ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
    # The shared header is built with the relay modules' flags; test programs
    # with other flags (Qt's, GLib's) compile without it.
    if(TALVO_SHARED_PCH)
      target_precompile_headers(${name}_tests REUSE_FROM talvo_test_pch)
    endif()
    # A test file keeps its helpers in `namespace TALVO_UNIT`: a name of its
    # own in a batch, an anonymous namespace otherwise.
    if(TALVO_UNITY)
      set_target_properties(${name}_tests PROPERTIES UNITY_BUILD_UNIQUE_ID TALVO_UNIT)
    else()
      target_compile_definitions(${name}_tests PRIVATE TALVO_UNIT=)
    endif()
    target_compile_definitions(${name}_tests PRIVATE TALVO_CAVP_DIR="${TALVO_CAVP_DIR}")
    talvo_gtest_batches(${name}_tests PROPERTIES TIMEOUT 300)
  endif()
endfunction()
