# A build with fewer and cheaper compiles: the standard and {fmt} headers that nearly every unit
# includes are precompiled once per tree, and the sources of each library are compiled in
# batches (unity build), so shared headers are parsed once per batch instead of once per file.
# Together they cut the compile time of tessra and tessra-server by about a third. Turn it off
# (-DTESSRA_FAST_BUILD=OFF) to compile file by file, for example to check a file's includes.
option(TESSRA_FAST_BUILD "Precompiled headers and batched compiles of the libraries" ON)

# Every target under `dir` (recursively).
function(tessra_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    tessra_collect_targets(${subdir} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# `owner` compiles the precompiled header; every other C++ target reuses it. The static libraries
# of the production code are compiled in batches; programs have one source file each, and the
# tests and their libraries (names holding "_test") stay as they are.
function(tessra_fast_build owner)
  if(NOT TESSRA_FAST_BUILD)
    return()
  endif()
  target_precompile_headers(${owner} PRIVATE
    <algorithm> <chrono> <expected> <functional> <map> <memory> <optional> <string>
    <string_view> <vector> <fmt/core.h>)
  tessra_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(sources ${target} SOURCES)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR NOT sources MATCHES "\\.cc(;|$)")
      continue()
    endif()
    if(type STREQUAL STATIC_LIBRARY AND NOT target MATCHES "_test")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
      # In a batch every source is an included file, so a type of a source's anonymous namespace
      # used in a type of its own reads to g++ as a header's fault; it is not one here.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    if(target STREQUAL owner)
      continue()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${owner})
    # A header that a unit cannot use would otherwise be parsed again without a word.
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endforeach()
endfunction()
