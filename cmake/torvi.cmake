# Small helpers shared by every module's CMakeLists.txt.

# torvi_module(NAME SOURCES a.cpp b.cpp DEPS torvi_x ...)
# A static library named torvi_NAME whose headers are included as "app/.../x.hpp".
function(torvi_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(torvi_${name} STATIC ${ARG_SOURCES})
  target_include_directories(torvi_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(torvi_${name} PUBLIC ${ARG_DEPS})
endfunction()

# torvi_test(NAME SOURCES a_test.cpp DEPS torvi_x ... [PROGRAMS torvi ...] [SWITCHED Suite.* ...])
# One GoogleTest program; every TEST in it becomes a CTest case. PROGRAMS are
# the executables it starts, built before it. With TORVI_TEST_SWITCHES_OFF its
# cases run against the programs as shipped, with the feature switches off
# (named switches_off.…; tests/support/run_program.hpp picks the programs), and
# only the cases that the SWITCHED GoogleTest patterns name, those whose result
# depends on a switch, run a second time against the programs with the switches
# on. The rest would test the same code twice: the slowest of them (uploads,
# update downloads, telemetry) wait for real seconds.
# The ThreadSanitizer build makes only the programs named in TORVI_THREAD_TESTS.
function(torvi_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROGRAMS;SWITCHED" ${ARGN})
  if(TORVI_SANITIZE_THREAD AND NOT name IN_LIST TORVI_THREAD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TORVI_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TORVI_BINARY_DIR="${PROJECT_BINARY_DIR}")
  separate_arguments(test_code_flags UNIX_COMMAND "${TORVI_TEST_CODE_FLAGS}")
  target_compile_options(${name} PRIVATE ${test_code_flags})
  if(ARG_PROGRAMS)
    add_dependencies(${name} ${ARG_PROGRAMS})
  endif()
  if(ARG_PROGRAMS AND TORVI_TEST_SWITCHES_OFF)
    add_dependencies(${name} torvi_switches_off torvi_test_build_switches_off)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX switches_off.
                         PROPERTIES ENVIRONMENT TORVI_SWITCHES_OFF=1 LABELS switches_off)
    if(ARG_SWITCHED)
      list(JOIN ARG_SWITCHED ":" switched_filter)
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER ${switched_filter})
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# torvi_bench(NAME SOURCES a_bench.cpp DEPS torvi_x ...)
function(torvi_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# Adds every direct subfolder that has a CMakeLists.txt, so a new module needs
# no edit of a shared file. Targets may link to targets defined later.
function(torvi_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
