# The web interface: Vite builds web/ into the build folder; the embed step of
# app/app reads TORVI_WEB_DIST and reruns only when TORVI_WEB_STAMP changes, so
# a C++-only change never rebuilds the interface.
find_program(TORVI_NODE node)
find_program(TORVI_NPM npm)
if(NOT TORVI_NODE OR NOT TORVI_NPM)
  message(FATAL_ERROR "The web interface needs Node.js and npm; run `make deps` (scripts/install-deps.sh) first.")
endif()

set(TORVI_WEB_SOURCE_DIR ${PROJECT_SOURCE_DIR}/web)
unset(TORVI_WEB_DIST CACHE)
set(TORVI_WEB_DIST ${PROJECT_BINARY_DIR}/web/dist)
set(TORVI_WEB_STAMP ${PROJECT_BINARY_DIR}/web/built.stamp)

file(GLOB_RECURSE torvi_web_inputs CONFIGURE_DEPENDS
  ${TORVI_WEB_SOURCE_DIR}/src/* ${TORVI_WEB_SOURCE_DIR}/public/*)
list(APPEND torvi_web_inputs
  ${TORVI_WEB_SOURCE_DIR}/index.html ${TORVI_WEB_SOURCE_DIR}/package.json ${TORVI_WEB_SOURCE_DIR}/package-lock.json
  ${TORVI_WEB_SOURCE_DIR}/tsconfig.json ${TORVI_WEB_SOURCE_DIR}/vite.config.ts)

add_custom_command(
  OUTPUT ${TORVI_WEB_STAMP}
  COMMAND ${CMAKE_COMMAND} -DNPM=${TORVI_NPM} -DWEB_DIR=${TORVI_WEB_SOURCE_DIR} -DOUT_DIR=${TORVI_WEB_DIST}
          -DSTAMP=${TORVI_WEB_STAMP} -P ${PROJECT_SOURCE_DIR}/cmake/build_web.cmake
  DEPENDS ${torvi_web_inputs} ${PROJECT_SOURCE_DIR}/cmake/build_web.cmake
  COMMENT "Building the web interface"
  VERBATIM)
add_custom_target(torvi_web ALL DEPENDS ${TORVI_WEB_STAMP})
