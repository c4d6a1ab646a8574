# lexaro_embed(<library> DIR <folder> [STAMP <file> TARGET <target>]): a static library whose one
# source is the table of embedded files made from <folder>. The table is made again only when the
# generator or an input changed: with STAMP, <folder> is the output of <target>, whose command
# touches <file> once it has written the folder; without, its inputs are the files of <folder> (a
# folder of the source tree: a file added or removed is seen at the next build). The generator
# rewrites its output only when the text changes, so a table made again from the same files does
# not recompile. Link it after lexaro_desktop, which refers to the table.
function(lexaro_embed lib)
  cmake_parse_arguments(E "" "DIR;STAMP;TARGET" "" ${ARGN})
  if(NOT E_DIR)
    message(FATAL_ERROR "lexaro_embed(${lib}): DIR is required")
  endif()
  if((E_STAMP AND NOT E_TARGET) OR (E_TARGET AND NOT E_STAMP))
    message(FATAL_ERROR "lexaro_embed(${lib}): STAMP and TARGET go together")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${lib}.cpp")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${lib}.stamp")
  if(E_STAMP)
    set(inputs "${E_STAMP}")
  else()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${E_DIR}/*")
    # The list of files, rewritten only when one is added or removed: a removed file has no time
    # that could be newer than the table.
    string(REPLACE ";" "\n" listing "${inputs}")
    file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${lib}.files" CONTENT "${listing}\n" @ONLY)
    list(APPEND inputs "${CMAKE_CURRENT_BINARY_DIR}/${lib}.files")
  endif()
  add_custom_command(
    OUTPUT "${stamp}"
    BYPRODUCTS "${out}"
    COMMAND lexaro_embed_gen "${E_DIR}" "${out}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS lexaro_embed_gen ${inputs}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  add_library(${lib} STATIC "${out}" "${stamp}")
  if(E_TARGET)
    add_dependencies(${lib} ${E_TARGET})
  endif()
  target_include_directories(${lib} PRIVATE "${PROJECT_SOURCE_DIR}")
endfunction()
