# lumivar_library(NAME DEPS...): one static library per folder from its *.cpp
# files (an interface library when the folder has only headers), with the
# folder's *_test.cpp files built into one test binary. Of a file pair
# x_linux.cpp / x_posix.cpp only one is built: the Linux one unless
# LUMIVAR_PORTABLE (tests named *_linux_test.cpp / *_posix_test.cpp alike);
# code that needs the choice in an #if includes "build_flavour.h". A folder
# whose TEST_DEPS name lumivar_fakes builds its tests only where the
# simulated Mac runs. Test binaries labelled "concurrent" are also collected
# for the concurrent_tests target (the TSan run builds only those), and the
# libraries under src/ for product_libraries (the libc++ check compiles only
# those).
# lumivar_test_binary_header(TARGET): "test_binary.h" for TARGET's sources,
# defining LUMIVAR_TEST_BINARY as the path of TARGET's executable.
function(lumivar_test_binary_header target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_generated)
  file(GENERATE OUTPUT ${dir}/test_binary.h
    CONTENT "#pragma once\n#define LUMIVAR_TEST_BINARY \"$<TARGET_FILE:${target}>\"\n")
  target_include_directories(${target} PRIVATE ${dir})
endfunction()

function(lumivar_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(LUMIVAR_PORTABLE)
    set(left_out "_linux(_test)?\\.cpp$")
  else()
    set(left_out "_posix(_test)?\\.cpp$")
  endif()
  list(FILTER sources EXCLUDE REGEX ${left_out})
  list(FILTER tests EXCLUDE REGEX ${left_out})
  list(REMOVE_ITEM sources ${tests})
  list(FILTER sources EXCLUDE REGEX ".*/main\\.cpp$")
  if(sources AND CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/src/")
    set_property(GLOBAL APPEND PROPERTY LUMIVAR_PRODUCT_LIBRARIES ${name})
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src
      ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src
      ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  # Tests on the simulated Mac only where it runs (LUMIVAR_SIM_MAC_RUNS).
  if(tests AND "lumivar_fakes" IN_LIST ARG_TEST_DEPS AND NOT LUMIVAR_SIM_MAC_RUNS)
    message(STATUS "${name}: its tests need the simulated Mac and are left out")
    set(tests "")
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} lumivar_testing
      GTest::gmock GTest::gtest GTest::gtest_main)
    # No build-folder path in a flag, so that the flavours' test objects stay
    # the same (and share the compiler cache): the test binary's own path, for
    # tests that start it again as a child, is in a generated header that only
    # those include.
    target_compile_definitions(${name}_test PRIVATE LUMIVAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    lumivar_test_binary_header(${name}_test)
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "${ARG_TEST_LABELS}")
    if("concurrent" IN_LIST ARG_TEST_LABELS)
      set_property(GLOBAL APPEND PROPERTY LUMIVAR_CONCURRENT_TESTS ${name}_test)
    endif()
  endif()
endfunction()
