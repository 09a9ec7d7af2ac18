# The interface, built by Vite into QV_UI_DIST, with the status-bar icon.
if(NOT EXISTS "${QV_UI_DIR}/node_modules")
  message(FATAL_ERROR "ui/node_modules is missing: run scripts/setup-deps (npm ci in ui/)")
endif()
find_program(QV_NPM npm REQUIRED)
find_program(QV_PIXBUF_THUMBNAILER gdk-pixbuf-thumbnailer REQUIRED)

# Interface build (Vite).
file(GLOB_RECURSE QV_UI_SOURCES CONFIGURE_DEPENDS "${QV_UI_DIR}/src/*" "${QV_UI_DIR}/public/*")
add_custom_command(
  OUTPUT "${QV_UI_DIST}/index.html" "${QV_UI_DIST}/quillovox.png"
  COMMAND ${CMAKE_COMMAND} -E env
          "QV_BACKEND_INSTANCES=${QV_GENERATED_DIR}/backend-instances.json"
          "QV_RELEASE_HOST=${QV_RELEASE_HOST}"
          "QV_SUPPORT_URL=${QV_SUPPORT_URL}" "QV_PRIVACY_URL=${QV_PRIVACY_URL}" "QV_LEGAL_URL=${QV_LEGAL_URL}"
          "QV_UI_OUT_DIR=${QV_UI_DIST}"
          ${QV_NPM} run --silent build
  # The status-bar icon as a bitmap: GTK's fallback tray would otherwise load
  # the SVG renderer (about 5 MB) into the client just to draw it.
  COMMAND ${QV_PIXBUF_THUMBNAILER} -s 64 "${QV_UI_DIR}/public/quillovox.svg"
          "${QV_UI_DIST}/quillovox.png"
  WORKING_DIRECTORY "${QV_UI_DIR}"
  DEPENDS ${QV_UI_SOURCES} "${QV_UI_DIR}/index.html" "${QV_UI_DIR}/vite.config.ts"
          "${QV_UI_DIR}/tsconfig.json" "${QV_UI_DIR}/package-lock.json"
          "${QV_GENERATED_DIR}/backend-instances.json"
  COMMENT "Building the interface"
  VERBATIM)
add_custom_target(quillovox_ui DEPENDS "${QV_UI_DIST}/index.html")
