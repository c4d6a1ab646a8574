# The front end: `npm ci` when the lock file changes, `npm run build` when a source (or the list of
# formats it is given, audio/media_formats.h) changes, into
# <build>/web-dist (vite reads the folder from LEXARO_WEB_OUT_DIR; a build by hand writes web/dist).
set(LEXARO_WEB_DIR "${PROJECT_SOURCE_DIR}/web")
set(LEXARO_WEB_DIST "${CMAKE_BINARY_DIR}/web-dist")

find_program(LEXARO_NODE node)
find_program(LEXARO_NPM npm)
if(NOT LEXARO_NODE OR NOT LEXARO_NPM)
  message(FATAL_ERROR "The front end needs Node.js 20.19 or newer with npm: install it (scripts/setup.sh says how), then configure again")
endif()
execute_process(
  COMMAND "${LEXARO_NODE}" -e "const [a,b]=process.versions.node.split('.').map(Number); process.stdout.write(a>20||(a===20&&b>=19)?'1':'0')"
  OUTPUT_VARIABLE lexaro_node_ok
  RESULT_VARIABLE lexaro_node_rc)
if(NOT lexaro_node_rc EQUAL 0 OR NOT lexaro_node_ok STREQUAL "1")
  execute_process(COMMAND "${LEXARO_NODE}" --version OUTPUT_VARIABLE lexaro_node_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  message(FATAL_ERROR "Node.js ${lexaro_node_version} is too old for the front end: 20.19 or newer is needed")
endif()

# The stamp lives in web/node_modules, which every build folder shares, so `npm ci` (which empties
# that folder) runs once per lock-file change and not once per build folder.
set(LEXARO_WEB_CI_STAMP "${LEXARO_WEB_DIR}/node_modules/.lexaro-ci-stamp")
add_custom_command(
  OUTPUT "${LEXARO_WEB_CI_STAMP}"
  COMMAND "${LEXARO_NPM}" ci --no-audit --no-fund
  COMMAND "${CMAKE_COMMAND}" -E touch "${LEXARO_WEB_CI_STAMP}"
  DEPENDS "${LEXARO_WEB_DIR}/package-lock.json" "${LEXARO_WEB_DIR}/package.json"
  WORKING_DIRECTORY "${LEXARO_WEB_DIR}"
  COMMENT "Installing the front end's npm packages"
  VERBATIM)

file(GLOB_RECURSE LEXARO_WEB_SOURCES CONFIGURE_DEPENDS
  "${LEXARO_WEB_DIR}/src/*" "${LEXARO_WEB_DIR}/public/*" "${LEXARO_WEB_DIR}/scripts/*")
# The theme sheet is rewritten by every build; as an input it would make every build stale.
list(FILTER LEXARO_WEB_SOURCES EXCLUDE REGEX "/web/src/generated/")
list(FILTER LEXARO_WEB_SOURCES EXCLUDE REGEX "\\.test\\.ts$")
# The list of sources, rewritten only when one is added or removed, so that a removed file (one
# of public/ is copied into the output) builds the front end again.
string(REPLACE ";" "\n" lexaro_web_listing "${LEXARO_WEB_SOURCES}")
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/web-sources.txt" CONTENT "${lexaro_web_listing}\n" @ONLY)

# Rewritten only when the news address changes, so that a new address rebuilds the front end.
set(LEXARO_WEB_NEWS_STAMP "${CMAKE_BINARY_DIR}/web-news-url.txt")
file(CONFIGURE OUTPUT "${LEXARO_WEB_NEWS_STAMP}" CONTENT "${LEXARO_NEWS_URL}\n")

# The stamp is touched once the build has written the whole folder, so that a build that fails
# halfway runs again and the embedded table (lexaro_embed ... STAMP) is made only after a new one.
set(LEXARO_WEB_STAMP "${CMAKE_BINARY_DIR}/web-dist.stamp")
add_custom_command(
  OUTPUT "${LEXARO_WEB_STAMP}"
  BYPRODUCTS "${LEXARO_WEB_DIST}/index.html"
  COMMAND "${CMAKE_COMMAND}" -E env "LEXARO_WEB_OUT_DIR=${LEXARO_WEB_DIST}" "LEXARO_NEWS_URL=${LEXARO_NEWS_URL}"
    "${LEXARO_NPM}" run build
  COMMAND "${CMAKE_COMMAND}" -E touch "${LEXARO_WEB_STAMP}"
  DEPENDS
    "${LEXARO_WEB_CI_STAMP}"
    ${LEXARO_WEB_SOURCES}
    "${LEXARO_WEB_DIR}/index.html"
    "${LEXARO_WEB_DIR}/package.json"
    "${LEXARO_WEB_DIR}/vite.config.ts"
    "${PROJECT_SOURCE_DIR}/CMakeLists.txt"
    "${LEXARO_WEB_DIR}/svelte.config.js"
    "${LEXARO_WEB_DIR}/tsconfig.json"
    "${PROJECT_SOURCE_DIR}/audio/media_formats.h"
    "${LEXARO_WEB_NEWS_STAMP}"
    "${CMAKE_BINARY_DIR}/web-sources.txt"
  WORKING_DIRECTORY "${LEXARO_WEB_DIR}"
  COMMENT "Building the front end into ${LEXARO_WEB_DIST}"
  VERBATIM)
add_custom_target(lexaro_web ALL DEPENDS "${LEXARO_WEB_STAMP}")

# Type checks and unit tests of the front end, as CTest tests (called from tests/).
function(lexaro_web_tests)
  add_test(NAME web_check COMMAND "${LEXARO_NPM}" run check WORKING_DIRECTORY "${LEXARO_WEB_DIR}")
  add_test(NAME web_unit COMMAND "${LEXARO_NPM}" run test WORKING_DIRECTORY "${LEXARO_WEB_DIR}")
  # Hang guards only: on two loaded cores the unit tests alone take over ten minutes.
  set_tests_properties(web_check web_unit PROPERTIES TIMEOUT 1800)
endfunction()
