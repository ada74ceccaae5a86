# tessra_embed_text(target FILE file NAMESPACE namespace NAME constant)
# Embeds FILE (relative to the current source directory) in `target` as
#   inline constexpr std::string_view namespace::constant
# in a header generated at <build>/<FILE's path from the source root>.h, so that it is included
# as "<FILE's path from the source root>.h". Editing FILE regenerates the header.
function(tessra_embed_text target)
  cmake_parse_arguments(E "" "FILE;NAMESPACE;NAME" "" ${ARGN})
  set(input ${CMAKE_CURRENT_SOURCE_DIR}/${E_FILE})
  file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${input})
  set(output ${CMAKE_BINARY_DIR}/${relative}.h)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_text.cmake)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAMESPACE=${E_NAMESPACE}
            -DNAME=${E_NAME} -P ${script}
    DEPENDS ${input} ${script}
    COMMENT "Embedding ${relative}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR})
endfunction()
