# tessra_add_test(NAME sources... LIBS libs...)
# One GoogleTest executable per unit; its cases are registered with CTest one by one.
function(tessra_add_test name)
  if(NOT TESSRA_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    TESSRA_BINARY_DIR="${CMAKE_BINARY_DIR}" TESSRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
