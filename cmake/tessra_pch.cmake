# Precompiled headers: the standard and {fmt} headers that nearly every unit includes are parsed
# once per build tree instead of once per unit, which roughly halves a clean build.
#
# ccache cannot cache units compiled with a precompiled header (unless told to be sloppy about
# them), so with a compiler launcher the option is off by default: there, the cache is faster.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(pch_default OFF)
else()
  set(pch_default ON)
endif()
option(TESSRA_PCH "Precompile the common headers" ${pch_default})

# Every C++ target under `dir` (recursively), but the one that owns the header.
function(tessra_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    tessra_collect_targets(${subdir} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(tessra_precompile_headers owner)
  if(NOT TESSRA_PCH)
    return()
  endif()
  target_precompile_headers(${owner} PRIVATE
    <algorithm> <chrono> <expected> <functional> <map> <memory> <optional> <string>
    <string_view> <vector> <fmt/core.h>)
  tessra_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(target STREQUAL owner OR NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    if(NOT sources MATCHES "\\.cc(;|$)")
      continue()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${owner})
    # A header that a unit cannot use would otherwise be parsed again without a word.
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endforeach()
endfunction()
