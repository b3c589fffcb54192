# Builds the page with npm and embeds it; run by the build under the page's
# lock, so build folders sharing one checkout do not write ui/build at once.
#   cmake -DNPM=... -DUI_DIR=... -DEMBED=... -DOUT=... -P build_ui.cmake
if(NOT EXISTS "${UI_DIR}/node_modules")
  message(FATAL_ERROR
    "ui/node_modules is missing: run `npm ci` in ui/ (./scripts/run and ./scripts/test do), "
    "or configure with -DPALLWICK_BUILD_UI=OFF to embed the last page build.")
endif()
execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${UI_DIR}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${EMBED}" "${UI_DIR}/build" "${OUT}" COMMAND_ERROR_IS_FATAL ANY)
