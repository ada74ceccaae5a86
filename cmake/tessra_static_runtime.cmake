# tessra_static_runtime(<target>): links the C++ runtime and libgcc into a program statically.
# For tessra, whose start-up time matters (completion runs it on every key press): no shared C++
# runtime to load and relocate; and for tessra-server, whose package then depends on the C
# libraries it links and nothing more. Programs that link a shared C++ library (the tests with
# cpp-httplib) keep the shared runtime, so that no process holds two copies of it. The
# sanitizers need the shared runtime.
function(tessra_static_runtime target)
  if(NOT (TESSRA_SANITIZE OR TESSRA_FUZZ))
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
