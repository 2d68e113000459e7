# cmake -DNPM=<npm> -DWEB_DIR=<web> -DOUT_DIR=<dist> -DSTAMP=<file> -P build_web.cmake
# Installs the locked npm packages when they are missing or older than the lock
# file, type-checks and builds the interface into OUT_DIR, then touches STAMP.
set(installed ${WEB_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${WEB_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  message(STATUS "npm ci in ${WEB_DIR}")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${WEB_DIR} COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND ${NPM} run --silent build -- --outDir ${OUT_DIR} --emptyOutDir --logLevel warn
                WORKING_DIRECTORY ${WEB_DIR} COMMAND_ERROR_IS_FATAL ANY)
file(TOUCH ${STAMP})
