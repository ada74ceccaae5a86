# tessra_add_test(NAME SOURCES sources... LIBS libs... [TIMEOUT seconds])
# One GoogleTest executable per unit; its cases are registered with CTest one by one, each with
# TIMEOUT seconds (120 unless given).
function(tessra_add_test name)
  if(NOT TESSRA_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    TESSRA_BINARY_DIR="${CMAKE_BINARY_DIR}" TESSRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
