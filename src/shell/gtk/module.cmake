# The desktop shell: GTK 3 + WebKitGTK 4.1 + AppIndicator, linked into the
# `quillovox` program only. The interface is built by Vite and embedded as
# a brotli-compressed file table.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

set(QV_SHELL_DIR "${CMAKE_CURRENT_SOURCE_DIR}/shell/gtk")
set(QV_UI_DIR "${CMAKE_SOURCE_DIR}/ui")
set(QV_UI_DIST "${CMAKE_BINARY_DIR}/ui-dist" CACHE INTERNAL "Interface build output")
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

# The embedded file table.
add_executable(qv_embed_assets "${QV_SHELL_DIR}/embed_assets.cpp")
target_link_libraries(qv_embed_assets PRIVATE PkgConfig::BROTLI)
target_compile_options(qv_embed_assets PRIVATE ${QV_WARNINGS})
set(QV_ASSETS_CPP "${QV_GENERATED_DIR}/embedded_assets.cpp")
add_custom_command(
  OUTPUT "${QV_ASSETS_CPP}"
  COMMAND qv_embed_assets "${QV_UI_DIST}" "${QV_ASSETS_CPP}"
  DEPENDS qv_embed_assets "${QV_UI_DIST}/index.html"
  COMMENT "Embedding the interface"
  VERBATIM)

# What the shell needs without GTK: the file table and its lookup, the page
# bridge's bookkeeping, the shell operations, the single-instance guard
# (tested on their own).
add_library(quillovox_shell_support STATIC
  "${QV_SHELL_DIR}/assets.cpp" "${QV_SHELL_DIR}/ipc.cpp" "${QV_SHELL_DIR}/single_instance.cpp"
  "${QV_SHELL_DIR}/bridge_script.cpp" "${QV_SHELL_DIR}/operations.cpp" "${QV_ASSETS_CPP}")
target_link_libraries(quillovox_shell_support PUBLIC quillovox_core PkgConfig::BROTLI)
target_compile_options(quillovox_shell_support PRIVATE ${QV_WARNINGS})

target_sources(quillovox PRIVATE "${QV_SHELL_DIR}/gtk_shell.cpp" "${QV_SHELL_DIR}/windows.cpp"
  "${QV_SHELL_DIR}/bridge.cpp" "${QV_SHELL_DIR}/scheme.cpp" "${QV_SHELL_DIR}/drag_drop.cpp"
  "${QV_SHELL_DIR}/tray.cpp" "${QV_SHELL_DIR}/gtk_operations.cpp" "${QV_SHELL_DIR}/dialogs.cpp")
target_link_libraries(quillovox PRIVATE quillovox_shell_support PkgConfig::GTK3 PkgConfig::WEBKIT
                      PkgConfig::APPINDICATOR)
