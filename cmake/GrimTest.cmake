# GoogleTest for both trees: Debian's libgtest-dev natively, and the same
# sources (/usr/src/googletest) cross-built inside the Windows tree.
if(NOT GRIM_TESTS)
  return()
endif()
if(WIN32)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  add_library(grim::gtest ALIAS gtest_main)
else()
  find_package(GTest REQUIRED)
  add_library(grim::gtest ALIAS GTest::gtest_main)
endif()
include(GoogleTest)

# Native tools used by test fixtures (the image maker and the like). The
# Windows tree uses those of the native tree beside it.
if(CMAKE_CROSSCOMPILING)
  set(GRIM_NATIVE_BUILD "${CMAKE_BINARY_DIR}/../native" CACHE PATH "Native build tree whose tools make the test fixtures")
  get_filename_component(GRIM_NATIVE_BUILD "${GRIM_NATIVE_BUILD}" ABSOLUTE)
  set(GRIM_HOST_TOOLS "${GRIM_NATIVE_BUILD}/tools")
else()
  set(GRIM_HOST_TOOLS "${CMAKE_BINARY_DIR}/tools")
endif()
set(GRIM_FIXTURES "${CMAKE_BINARY_DIR}/fixtures")
# Compiled into every test program (see tests/support/grimtest.h); Linux
# paths, which the Windows tests reach through Wine's Z: drive.
set(GRIM_TEST_DEFS
  GRIM_FIXTURES_DIR="${GRIM_FIXTURES}"
  GRIM_TEST_TMP_DIR="${CMAKE_BINARY_DIR}/testtmp"
  GRIM_TEST_BIN_DIR="${CMAKE_BINARY_DIR}/tests/helpers"
  GRIM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  GRIM_HOST_TOOLS_DIR="${GRIM_HOST_TOOLS}")

# grim_add_fixture(<name> COMMAND ...): a CTest step that makes test input
# files (natively, also in the Windows tree) before the tests that need it.
# Commands get GRIM_FIXTURES and GRIM_HOST_TOOLS in their environment.
function(grim_add_fixture name)
  cmake_parse_arguments(F "" "" "COMMAND" ${ARGN})
  add_test(NAME fixture_${name} COMMAND ${F_COMMAND})
  set_tests_properties(fixture_${name} PROPERTIES FIXTURES_SETUP ${name} TIMEOUT 1200
    ENVIRONMENT "GRIM_FIXTURES=${GRIM_FIXTURES};GRIM_HOST_TOOLS=${GRIM_HOST_TOOLS};GRIM_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# The CTest properties of a test: its time limit, the fixtures it needs and
# its environment (either list may be empty).
function(grim_test_props out timeout fixtures environment)
  set(props TIMEOUT ${timeout})
  if(fixtures)
    list(APPEND props FIXTURES_REQUIRED "${fixtures}")
  endif()
  if(environment)
    list(APPEND props ENVIRONMENT "${environment}")
  endif()
  set(${out} "${props}" PARENT_SCOPE)
endfunction()

# grim_add_gtest(<name> SOURCES ... LIBS ... [FIXTURES ...] [ENVIRONMENT VAR=value ...] [SHARDS n])
# Natively every test case is its own CTest test. Under Wine each test binary
# is one CTest test: starting Wine once per case would cost far more than the
# cases themselves. A binary of many cases is split there into SHARDS CTest
# tests <name>:0 ... (GoogleTest's sharding), which run at the same time.
function(grim_add_gtest name)
  # (TIMEOUT defaults to 600 s)
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS" "SOURCES;LIBS;FIXTURES;ENVIRONMENT" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} grim::gtest)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE ${GRIM_TEST_DEFS})
  grim_test_props(props ${T_TIMEOUT} "${T_FIXTURES}" "${T_ENVIRONMENT}")
  if(CMAKE_CROSSCOMPILING AND T_SHARDS GREATER 1)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}:${i} COMMAND ${name})
      set_tests_properties(${name}:${i} PROPERTIES ${props})
      set_property(TEST ${name}:${i} APPEND PROPERTY ENVIRONMENT GTEST_TOTAL_SHARDS=${T_SHARDS} GTEST_SHARD_INDEX=${i})
    endforeach()
  elseif(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
  endif()
endfunction()

# grim_add_gtest_run(<test name> <program of grim_add_gtest> FILTER <gtest filter>
#                    [FIXTURES ...] [ENVIRONMENT VAR=value ...])
# One more CTest test that runs the program's cases matching the filter in
# one process, with the given environment (the same cases under another
# setting), natively and under Wine alike.
function(grim_add_gtest_run test target)
  cmake_parse_arguments(R "" "FILTER" "FIXTURES;ENVIRONMENT" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  add_test(NAME ${test} COMMAND ${target} --gtest_filter=${R_FILTER})
  grim_test_props(props 600 "${R_FIXTURES}" "${R_ENVIRONMENT}")
  set_tests_properties(${test} PROPERTIES ${props})
endfunction()

# grim_add_small_disk_run(<test name> <program of grim_add_gtest> DRIVE <letter> FILTER <gtest filter>
#                         [FIXTURES ...])
# Under Wine: the program's full-disk cases with a small drive mapped for
# them to a letter of its own (tests/support/with-small-disk.sh). Natively
# those cases mount their own, so nothing is added.
function(grim_add_small_disk_run test target)
  cmake_parse_arguments(R "" "FILTER;DRIVE" "FIXTURES" ${ARGN})
  if(NOT TARGET ${target} OR NOT CMAKE_CROSSCOMPILING)
    return()
  endif()
  add_test(NAME ${test} COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/with-small-disk.sh ${R_DRIVE}
    ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh $<TARGET_FILE:${target}> --gtest_filter=${R_FILTER})
  grim_test_props(props 600 "${R_FIXTURES}" "")
  set_tests_properties(${test} PROPERTIES ${props})
endfunction()
