# Runs a program and keeps its standard output in a file; fails the build when the program
# fails.
#
#   cmake -DOUTPUT=<file> -P run_to_file.cmake -- <program> [argument...]
foreach(required OUTPUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "run_to_file.cmake: ${required} is not set")
  endif()
endforeach()

# The words after "--" form the command.
set(command "")
set(seen_separator FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(seen_separator)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
    set(seen_separator TRUE)
  endif()
endforeach()

get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
execute_process(COMMAND ${command} OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "${command}: ${status}")
endif()
