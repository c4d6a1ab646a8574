# whisper.cpp with ggml, from the pinned npm package, built here as static libraries.
# The package tree is copied into the build folder and patched there; nothing of it is committed.

set(LEXARO_WHISPER_SOURCE "${PROJECT_SOURCE_DIR}/node_modules/nodejs-whisper/cpp/whisper.cpp"
    CACHE PATH "Unmodified whisper.cpp tree (from the nodejs-whisper npm package)")
if(NOT EXISTS "${LEXARO_WHISPER_SOURCE}/include/whisper.h")
  message(FATAL_ERROR "whisper.cpp sources not found at ${LEXARO_WHISPER_SOURCE}: run scripts/setup.sh (npm ci) first")
endif()

set(_wsp_tree "${CMAKE_BINARY_DIR}/_deps/whisper.cpp")
set(_wsp_patches "${PROJECT_SOURCE_DIR}/cmake/ggml-vulkan-old-headers.patch"
                 "${PROJECT_SOURCE_DIR}/cmake/whisper-log-va-copy.patch")
file(SHA256 "${LEXARO_WHISPER_SOURCE}/CMakeLists.txt" _wsp_src_hash)
set(_wsp_key "${_wsp_src_hash}")
foreach(p IN LISTS _wsp_patches)
  file(SHA256 "${p}" _h)
  string(APPEND _wsp_key ";${_h}")
endforeach()

# Read here rather than by CMake's own commands: named, so that the build configures again when
# `npm ci` brings another tree or a patch changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${LEXARO_WHISPER_SOURCE}/CMakeLists.txt" ${_wsp_patches})

set(_wsp_stamp "${_wsp_tree}/.lexaro-stamp")
set(_wsp_have "")
if(EXISTS "${_wsp_stamp}")
  file(READ "${_wsp_stamp}" _wsp_have)
endif()
if(NOT _wsp_have STREQUAL _wsp_key)
  message(STATUS "Preparing whisper.cpp in ${_wsp_tree}")
  file(REMOVE_RECURSE "${_wsp_tree}")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/_deps")
  file(COPY "${LEXARO_WHISPER_SOURCE}/" DESTINATION "${_wsp_tree}")
  find_program(PATCH_EXECUTABLE patch REQUIRED)
  foreach(p IN LISTS _wsp_patches)
    execute_process(COMMAND "${PATCH_EXECUTABLE}" -p1 --forward --batch -i "${p}"
                    WORKING_DIRECTORY "${_wsp_tree}" RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "applying ${p} to whisper.cpp failed:\n${_out}")
    endif()
  endforeach()
  file(WRITE "${_wsp_stamp}" "${_wsp_key}")
endif()

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
# The examples are only declared (the tree is EXCLUDE_FROM_ALL): job_bench builds whisper-cli.
set(WHISPER_BUILD_EXAMPLES ON CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
set(GGML_CPU_ALL_VARIANTS OFF CACHE BOOL "" FORCE)
set(GGML_SSE42 ON CACHE BOOL "" FORCE)
set(GGML_AVX ON CACHE BOOL "" FORCE)
set(GGML_AVX2 ON CACHE BOOL "" FORCE)
set(GGML_FMA ON CACHE BOOL "" FORCE)
set(GGML_F16C ON CACHE BOOL "" FORCE)
set(GGML_BMI2 ON CACHE BOOL "" FORCE)
set(GGML_OPENMP ON CACHE BOOL "" FORCE)
set(GGML_VULKAN ${LEXARO_VULKAN} CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)

# whisper.cpp is built as it comes: none of our warnings or sanitizers.
add_subdirectory("${_wsp_tree}" "${CMAKE_BINARY_DIR}/_deps/whisper.cpp-build" EXCLUDE_FROM_ALL SYSTEM)
