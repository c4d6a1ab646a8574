# lexaro_embed(<library> DIR <folder> [DEPENDS <targets>]): a static library whose one source is the
# table of embedded files made from <folder>. The generator runs on every build, so added and removed
# files are seen, and rewrites its output only when the text changes, so nothing recompiles needlessly.
# Link it after lexaro_desktop, which refers to the table.
function(lexaro_embed lib)
  cmake_parse_arguments(E "" "DIR" "DEPENDS" ${ARGN})
  if(NOT E_DIR)
    message(FATAL_ERROR "lexaro_embed(${lib}): DIR is required")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${lib}.cpp")
  add_custom_target(${lib}_generate
    COMMAND lexaro_embed_gen "${E_DIR}" "${out}"
    BYPRODUCTS "${out}"
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  if(E_DEPENDS)
    add_dependencies(${lib}_generate ${E_DEPENDS})
  endif()
  add_library(${lib} STATIC "${out}")
  add_dependencies(${lib} ${lib}_generate)
  target_include_directories(${lib} PRIVATE "${PROJECT_SOURCE_DIR}")
endfunction()
